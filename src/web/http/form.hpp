#pragma once
// The fields of a submitted form, from the request body and the URL query.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "web/http/message.hpp"

namespace telvaro::web::http {

// The fields of a URL-encoded or multipart/form-data body (file parts left out) followed by
// those of the query, each in its order. Failures, with a message for the client: a malformed
// escape in the body or the query ("invalid URL escape \"%zz\""), a broken multipart body, or
// a non-empty body of any other content type ("unsupported form content type …") unless
// `other` says to leave such a body out (for a write that takes its fields from the query too,
// whatever else a script sends).
enum class OtherBody { refuse, ignore };
core::Result<std::vector<Param>> parse_form(const Request& request,
                                            OtherBody other = OtherBody::refuse);

// The first value of `key` among `fields`, "" when absent.
std::string form_value(const std::vector<Param>& fields, std::string_view key);

}  // namespace telvaro::web::http
