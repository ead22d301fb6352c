#pragma once
// File-system helpers.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace telvaro::core {

// Creates `path` and every missing parent with `mode` (before the umask). An existing folder is
// success; an existing non-folder is the failure "mkdir <path>: not a directory".
Result<void> make_dirs(const std::string& path, mode_t mode);

// The path with duplicate slashes, "." elements and a trailing slash dropped and ".." resolved
// against the element before it, all lexically (no link is followed): "/.." is "/", a relative
// path keeps the ".." that climb above its start, and "" becomes ".".
std::string clean_path(std::string_view path);

// The last element of a slash-separated path: trailing slashes are dropped, "" gives ".", only
// slashes give "/".
std::string_view base_name(std::string_view path);
// The extension of the path's last element from its last dot on, as written ("" without one).
std::string_view extension(std::string_view path);
// The same in ASCII lower case (".MKV" gives ".mkv"), for comparing with known extensions.
std::string lower_extension(std::string_view path);

// Whether something exists at `path` (a link: its target).
bool path_exists(const std::string& path);

}  // namespace telvaro::core
