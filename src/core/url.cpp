/*
 * Percent-encodes text for forms and decodes it again through Boost.URL.
 */
#include "core/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace telvaro::core {

namespace urls = boost::urls;

void append_form_escaped(std::string& out, std::string_view text) {
  urls::encoding_opts options;
  options.space_as_plus = true;
  // Bytes outside the unreserved set become %XX, except the blank: "a b&c" is appended as a+b%26c.
  urls::encode(text, urls::unreserved_chars, options, urls::string_token::append_to(out));
}

std::string form_escape(std::string_view text) {
  std::string out;
  append_form_escaped(out, text);
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_blank) {
  const auto escaped = urls::make_pct_string_view(text);
  // Text with a malformed escape, such as a "%" without two hex digits after it, is refused whole.
  if (!escaped) return std::nullopt;
  urls::encoding_opts options;
  options.space_as_plus = plus_is_blank;
  return escaped->decode(options);
}

}  // namespace telvaro::core
