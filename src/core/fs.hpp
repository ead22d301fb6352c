#pragma once
// File-system helpers.

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace telvaro::core {

// Creates `path` and every missing parent with `mode` (before the umask). An existing folder is
// success; an existing non-folder is the failure "mkdir <path>: not a directory".
Result<void> make_dirs(const std::string& path, mode_t mode);

}  // namespace telvaro::core
