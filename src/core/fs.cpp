/*
 * Creates folder chains and takes slash-separated paths apart. Only the folder creation and the
 * existence test ask the file system; cleaning, base name and extension work on the text alone, so
 * the path need not exist. The base name and extension are views, so the caller's text must
 * outlive them.
 */
#include "core/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/text.hpp"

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
  // "/a/b/" gives the parent "/a"; with the only slash at the front, or none, there is nothing to
  // recurse into.
  std::string::size_type slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != path) TELVARO_TRY(make_dirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat() below may overwrite errno.
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(err, "mkdir", path));
  }
  return {};
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    // Steps past the slash; after the last element this exceeds size() and ends the loop.
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" drops "a", then keeps the second ".." and ends as "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string_view base_name(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension(std::string_view path) {
  // Scanning back stops at a slash, so "dir.d/file" has no extension; "a.tar.gz" gives ".gz" and
  // ".name" gives itself.
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string lower_extension(std::string_view path) {
  return ascii_lower(extension(path));
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace telvaro::core
