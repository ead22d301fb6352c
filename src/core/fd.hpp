#pragma once
// An owned file descriptor and the loop that writes a whole buffer to one.

#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace telvaro::core {

// Closes its descriptor when it goes out of scope; -1 holds none. Moves hand the descriptor
// over, copies are not allowed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor now and reports a failed close ("close <name>: ..."), which on some
  // file systems is where a failed write-back shows. The descriptor is gone either way.
  Result<void> close(std::string_view name);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, continuing after short writes and interruptions; a failure is
// "write <name>: <reason>".
Result<void> write_all(int fd, std::string_view bytes, std::string_view name);

}  // namespace telvaro::core
