#pragma once
// Cancellation. A Context is a cheap, copyable view of a cancellation signal; a CancelSource
// owns one and fires it. Sources form a tree: cancelling a parent cancels every child, never
// the other way round. Operations that touch the database, a process or the network take a
// Context first and stop with cancelled_error() once it fires.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace telvaro::core {

namespace detail {
struct CancelState;
}

// Keeps a callback registered with a Context; unregisters it when destroyed. If the callback
// is running on another thread at that moment, the destructor waits for it to finish.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();

 private:
  friend class Context;
  CancelCallback(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void reset();
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The context that is never cancelled.
  static Context background() { return Context(); }

  bool cancelled() const noexcept;
  // The cancellation failure once cancelled, otherwise nothing.
  std::optional<Error> err() const;
  // Success, or the cancellation failure.
  Result<void> check() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // Waits until the context is cancelled or `timeout` has passed; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  void wait() const;

 private:
  friend class CancelSource;
  Context() = default;
  explicit Context(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;  // null for background()
};

class CancelSource {
 public:
  // A new signal, cancelled also when `parent` is.
  explicit CancelSource(const Context& parent = Context::background());
  // Cancels: like a deferred cancel, a finished operation releases what it was given.
  ~CancelSource();
  // The signal moves with the source. A moved-from source owns none: its context is the
  // background one, cancel does nothing and cancelled is false.
  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  Context context() const { return Context(state_); }
  // Fires the signal with cancelled_error(), or with `cause` when given. Idempotent.
  void cancel();
  void cancel(Error cause);
  bool cancelled() const noexcept;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace telvaro::core
