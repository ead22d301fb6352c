/*
 * Implements one-shot cancellation signals: contexts and sources share a CancelState by
 * shared_ptr, while callback handles hold it weakly. Cancelling goes through fire(), which records
 * the error, sets done, wakes waiters and then runs the registered callbacks one at a time with
 * the mutex released. A source built from a parent registers a callback there that fires its own
 * state, so a cancellation travels down the tree on the cancelling thread.
 */
#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace telvaro::core {
namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;  // set under mu before done becomes true
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because an id of 0 in a CancelCallback means that it holds no registration.
  std::uint64_t next_id = 1;
  // The callback that cancel() is running right now, and on which thread.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps this state linked to its parent's signal for as long as the state lives.
  CancelCallback parent_link;
};

void fire(CancelState& state, Error cause) {
  std::unique_lock lock(state.mu);
  // The first cause wins: a later call returns here without replacing err, possibly while the
  // first is still running callbacks.
  if (state.done.load(std::memory_order_relaxed)) return;
  state.err = std::move(cause);
  state.done.store(true, std::memory_order_release);
  state.cv.notify_all();
  while (!state.callbacks.empty()) {
    // Extracting the node keeps the callback alive for the call while taking it out of the map.
    // Ids rise, so callbacks run in order of registration.
    auto node = state.callbacks.extract(state.callbacks.begin());
    state.running_id = node.key();
    state.running_thread = std::this_thread::get_id();
    // With mu released, a callback may call err() or drop its own handle without deadlock.
    lock.unlock();
    node.mapped()();
    lock.lock();
    state.running_id = 0;
    state.cv.notify_all();
  }
}

}  // namespace detail

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelCallback::~CancelCallback() {
  reset();
}

void CancelCallback::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    // Nothing erased but the id running means that the callback has begun. Its own thread must not
    // wait here, as it would wait for itself.
    if (state->callbacks.erase(id_) == 0 && state->running_id == id_ &&
        state->running_thread != std::this_thread::get_id()) {
      state->cv.wait(lock, [&] { return state->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

bool Context::cancelled() const noexcept {
  return state_ && state_->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::err() const {
  if (!cancelled()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Result<void> Context::check() const {
  if (auto e = err()) return fail(std::move(*e));
  return {};
}

CancelCallback Context::on_cancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    // fire() sets done under the same mutex, so a callback either enters the map before the firing
    // or is run below; none is lost in between.
    if (!state_->done.load(std::memory_order_relaxed)) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  fn();
  return {};
}

bool Context::wait_for(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->done.load(std::memory_order_relaxed); });
}

void Context::wait() const {
  if (!state_) {
    // Nothing can ever cancel the background context.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

CancelSource::CancelSource(const Context& parent)
    : state_(std::make_shared<detail::CancelState>()) {
  if (!parent.state_) return;
  // Weak on both sides: a strong pointer to the child would keep it alive in the parent's map
  // after its source is gone, and one to the parent would form a cycle.
  std::weak_ptr<detail::CancelState> weak = state_;
  std::weak_ptr<detail::CancelState> from = parent.state_;
  auto link = parent.on_cancel([weak, from] {
    auto self = weak.lock();
    if (!self) return;
    auto origin = from.lock();
    Error cause = cancelled_error();
    if (origin) {
      std::lock_guard lock(origin->mu);
      if (origin->err) cause = *origin->err;
    }
    detail::fire(*self, std::move(cause));
  });
  std::lock_guard lock(state_->mu);
  state_->parent_link = std::move(link);
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    // Fires the signal about to be replaced, as the destructor would, so that nobody goes on
    // waiting for a source that is gone.
    if (state_) cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSource::~CancelSource() {
  if (state_) cancel();
}

void CancelSource::cancel() {
  if (state_) detail::fire(*state_, cancelled_error());
}
void CancelSource::cancel(Error cause) {
  if (state_) detail::fire(*state_, std::move(cause));
}

bool CancelSource::cancelled() const noexcept {
  return state_ && state_->done.load(std::memory_order_acquire);
}

}  // namespace telvaro::core
