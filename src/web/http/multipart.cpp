/*
 * Splits a form body held in memory into its parts by searching for the boundary named in the
 * Content-Type. The same parameter reader serves that header and the Content-Disposition of each
 * part. Names and filenames are copied out, but each content is a view, so `body` must outlive the
 * returned parts. A body that breaks off gives an error, and the parts read before it are dropped.
 */
#include "web/http/multipart.hpp"

#include "web/http/message.hpp"

namespace telvaro::web::http {
namespace {

// The value of `name` among "; a=b; c="d"" parameters, unquoted.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    header.remove_prefix(pos + 1);
    std::size_t end = 0;
    std::string_view rest = trim_ows(header);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim_ows(rest.substr(0, eq));
    std::string_view value = rest.substr(eq + 1);
    std::string out;
    if (value.starts_with('"')) {
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // The backslash is dropped and the character after it kept, so "a\"b" gives a"b and the
        // escaped quote does not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      end = i + 1;
    } else {
      end = value.find(';');
      out = std::string(trim_ows(value.substr(0, end)));
    }
    if (iequals(key, name)) return out;
    // `end` is at or past the size when nothing follows the value: npos without another ';', or
    // beyond the text without a closing quote. The substr below would throw for a position past
    // the size.
    if (end >= value.size()) return std::nullopt;
    header = value.substr(end);
    pos = header.find(';');
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                    std::string_view body) {
  std::string_view media = trim_ows(content_type.substr(0, content_type.find(';')));
  if (!iequals(media, "multipart/form-data")) {
    return core::fail("request Content-Type isn't multipart/form-data", core::ErrorKind::invalid);
  }
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty())
    return core::fail("no multipart boundary param in Content-Type", core::ErrorKind::invalid);
  const std::string delimiter = "--" + *boundary;
  auto malformed = [] { return core::fail("multipart: malformed body", core::ErrorKind::invalid); };

  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return malformed();
  std::vector<FormPart> parts;
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // The rest of the delimiter line.
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return malformed();
    pos = eol + 2;
    FormPart part;
    // Header lines up to an empty line.
    for (;;) {
      eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return malformed();
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return malformed();
      if (iequals(trim_ows(line.substr(0, colon)), "Content-Disposition")) {
        std::string_view value = line.substr(colon + 1);
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      }
    }
    // The line break before a delimiter belongs to the delimiter, so "abc\r\n--b" with the
    // boundary b gives the content "abc".
    const std::string next = "\r\n" + delimiter;
    auto end = body.find(next, pos);
    if (end == std::string_view::npos) return malformed();
    part.content = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    // Skips only the line break: `pos` is again at the start of a delimiter, whose length the top
    // of the loop adds.
    pos = end + 2;
  }
}

}  // namespace telvaro::web::http
