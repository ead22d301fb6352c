/*
 * Gathers the fields of a submitted form into one list, those of the body first and those of the
 * query after them. form_value takes the first match, so a body field wins over a query field with
 * the same key. The media type decides how the body is read, and a failure there ends the parse
 * before the query is looked at.
 */
#include "web/http/form.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "web/http/multipart.hpp"

namespace telvaro::web::http {
namespace {

// Every escape must be well formed; the failure names the first bad one.
core::Result<void> check_escapes(std::string_view form) {
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '%') continue;
    // Both digits must lie inside the text: "%4" at the end has i + 2 equal to the size and fails
    // before either digit is read.
    if (i + 2 >= form.size() || core::hex_value(form[i + 1]) < 0 ||
        core::hex_value(form[i + 2]) < 0) {
      return core::fail(fmt::format("invalid URL escape \"{}\"", form.substr(i, 3)),
                        core::ErrorKind::invalid);
    }
  }
  return {};
}

// The media type without parameters, lower-cased and without HTTP's optional white space.
std::string media_type(std::string_view content_type) {
  return core::ascii_lower(core::trim(content_type.substr(0, content_type.find(';')), " \t"));
}

}  // namespace

core::Result<std::vector<Param>> parse_form(const Request& request, OtherBody other) {
  std::vector<Param> fields;
  const std::string_view content_type = request.headers.value("Content-Type");
  const std::string type = media_type(content_type);
  if (type == "application/x-www-form-urlencoded") {
    // parse_query drops a pair it cannot decode without a word, so the check has to come first for
    // the client to get an error.
    TELVARO_TRY(check_escapes(request.body));
    fields = parse_query(request.body);
  } else if (type == "multipart/form-data") {
    auto parts = parse_multipart(content_type, request.body);
    if (!parts) return core::fail(parts.error().wrap("invalid form"));
    for (const auto& part : *parts) {
      if (!part.filename) fields.push_back(Param{part.name, std::string(part.content)});
    }
  } else if (!request.body.empty() && other == OtherBody::refuse) {
    return core::fail(fmt::format("unsupported form content type \"{}\"", content_type),
                      core::ErrorKind::invalid);
  }
  TELVARO_TRY(check_escapes(request.raw_query));
  for (auto& p : request.query()) fields.push_back(std::move(p));
  return fields;
}

std::string form_value(const std::vector<Param>& fields, std::string_view key) {
  for (const auto& p : fields) {
    if (p.key == key) return p.value;
  }
  return {};
}

}  // namespace telvaro::web::http
