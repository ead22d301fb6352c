/*
 * Builds a file under a temporary name and then puts it in place of a target. create opens the
 * temporary file, write appends to it, and commit syncs, closes and renames it. A non-empty path_
 * marks a temporary file that still has to be removed: a failed write, sync, close or rename goes
 * through discard, and so does the destructor.
 */
#include "plugins/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace telvaro::plugins {

core::Result<ReplacingFile> ReplacingFile::create(const std::string& dir, std::string_view prefix,
                                                  mode_t mode, std::string_view shown_path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, 35);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir.empty() ? std::string(".") : dir;
    if (!path.ends_with('/')) path += '/';
    path += prefix;
    for (int i = 0; i < 12; ++i) path += kAlphabet[pick(rd)];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return ReplacingFile(fd, std::move(path), std::string(shown_path));
    // Only a name that is already taken leads to another draw; other errors end the loop at once.
    if (errno != EEXIST) return core::fail(core::Error::from_errno(errno, "open", shown_path));
  }
  return core::fail(core::Error::from_errno(EEXIST, "open", shown_path));
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), shown_(std::move(other.shown_)) {
  // A moved-from string may keep its text, and the destructor of the emptied object would then
  // unlink the file the new object owns.
  other.path_.clear();
}

ReplacingFile::~ReplacingFile() {
  discard();
}

void ReplacingFile::discard() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

core::Result<void> ReplacingFile::write(std::string_view data) {
  auto written = core::write_all(fd_.get(), data, shown_);
  if (!written) discard();
  return written;
}

core::Result<void> ReplacingFile::commit(const std::string& target) {
  if (!fd_) return core::fail(core::Error::from_errno(EBADF, "write", shown_));
  if (::fsync(fd_.get()) != 0) {
    // discard makes system calls that can overwrite errno, so the value is saved first.
    const int err = errno;
    discard();
    return core::fail(core::Error::from_errno(err, "sync", shown_));
  }
  if (auto closed = fd_.close(shown_); !closed) {
    discard();
    return closed;
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    discard();
    return core::fail(core::Error::from_errno(err, "rename", target));
  }
  path_.clear();
  return {};
}

}  // namespace telvaro::plugins
