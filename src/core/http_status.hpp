#pragma once
// The reason phrases of the HTTP status codes this program sends or meets.

#include <string_view>

namespace telvaro::core {

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view http_reason(int status);

}  // namespace telvaro::core
