#include "core/fs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace telvaro::core {

Result<void> make_dirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(ENOTDIR, "mkdir", path));
  }
  // Parent first, from the last separator that is not trailing.
  std::string::size_type end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string::size_type slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != path) TELVARO_TRY(make_dirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(err, "mkdir", path));
  }
  return {};
}

}  // namespace telvaro::core
