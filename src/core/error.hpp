#pragma once
// Failures as values: every operation that can fail returns Result<T>. An Error carries
// a message for people and a kind for code, and wrapping it with context keeps the kind,
// so a caller can still tell "no such row" from "cancelled" after several layers.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace telvaro::core {

enum class ErrorKind {
  other,
  not_found,          // a lookup found no row ("sql: no rows in result set")
  cancelled,          // the operation's Context was cancelled
  deadline_exceeded,  // a time limit ran out
  not_exist,          // a file or folder does not exist
  permission,         // the file system refused access
  exists,             // a file or folder is already there
  invalid,            // malformed input
  too_large,          // input over a size limit
  busy,               // the work is already under way elsewhere ("scan already running")
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind kind) const noexcept { return kind_ == kind; }

  // "prefix: message", same kind.
  Error wrap(std::string_view prefix) const {
    return Error(fmt::format("{}: {}", prefix, message_), kind_);
  }
  // A new message around this failure (for texts such as "ffmpeg: %w (%s)"), same kind.
  Error reword(std::string message) const { return Error(std::move(message), kind_); }

  // The failure of a system call: "<op> <path>: <reason>", with the kind taken from errno.
  static Error from_errno(int err, std::string_view op, std::string_view path);
  static Error from_errno(int err, std::string_view op);

 private:
  std::string message_;
  ErrorKind kind_;
};

// A value or the failure that stands in for it. Dropping one unread is a compiler warning, since
// a failure nobody looks at is lost; (void) says where a failure is of no interest. Everything
// else is std::expected's: a Result is made from a value, from fail(...) or from a
// std::expected<T, Error>, and converts to the Result of a type its value converts to.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
      : Base(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(std::in_place, std::move(message), kind);
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The reason text of an errno value in lower case ("no such file or directory").
std::string errno_text(int err);
ErrorKind errno_kind(int err);

// The two distinguished failures the whole program recognises by kind.
Error cancelled_error();  // "context canceled"
Error no_rows_error();    // "sql: no rows in result set"

}  // namespace telvaro::core

// Propagates the failure of a Result expression, or yields its value.
// (A GNU statement expression, as GCC and Clang both support.)
#define TELVARO_TRY(expr)                                                                     \
  __extension__({                                                                             \
    auto&& telvaro_try_result_ = (expr);                                                      \
    if (!telvaro_try_result_) return std::unexpected(std::move(telvaro_try_result_).error()); \
    std::move(telvaro_try_result_).value();                                                   \
  })
