#pragma once
// Reading a multipart/form-data body that lies in memory: the parts are views into it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace telvaro::web::http {

struct FormPart {
  std::string name;                     // the form field
  std::optional<std::string> filename;  // present for file fields
  std::string_view content;
};

// The parts of `body` sent with the Content-Type `content_type`. Fails for another content
// type, a missing boundary or a body that does not end properly.
core::Result<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                    std::string_view body);

}  // namespace telvaro::web::http
