#include "core/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace telvaro::core {

std::string errno_text(int err) {
  // strerror_r, not strerror: strerror may build the text of an unknown number in one buffer
  // for the whole process. (The GNU form: it returns the text, in `buf` or a constant.)
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::not_exist;
    case EACCES:
    case EPERM:
      return ErrorKind::permission;
    case EEXIST:
      return ErrorKind::exists;
    case ECANCELED:
      return ErrorKind::cancelled;
    case EFBIG:
      return ErrorKind::too_large;
    case EBUSY:
      return ErrorKind::busy;
    default:
      return ErrorKind::other;
  }
}

Error Error::from_errno(int err, std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: {}", op, path, errno_text(err)), errno_kind(err));
}

Error Error::from_errno(int err, std::string_view op) {
  return Error(fmt::format("{}: {}", op, errno_text(err)), errno_kind(err));
}

Error cancelled_error() {
  return Error("context canceled", ErrorKind::cancelled);
}
Error no_rows_error() {
  return Error("sql: no rows in result set", ErrorKind::not_found);
}

}  // namespace telvaro::core
