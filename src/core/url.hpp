#pragma once
// Percent-encoding as forms and query strings use it (through Boost.URL).

#include <optional>
#include <string>
#include <string_view>

namespace telvaro::core {

// Unreserved characters (letters, digits, "-", ".", "_", "~") as they are, a blank as "+" and
// every other byte as %XX with upper-case digits: how browsers encode forms.
std::string form_escape(std::string_view text);
void append_form_escaped(std::string& out, std::string_view text);

// Decodes %XX escapes to bytes, and "+" to a blank when `plus_is_blank` (form and query
// values); nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_blank = false);

}  // namespace telvaro::core
