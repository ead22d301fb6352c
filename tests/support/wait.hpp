#pragma once
// Waiting in tests for the event a test needs instead of for a fixed time: a condition is looked
// at again and again until it holds or a generous deadline passes, so a slow machine only makes
// the wait longer and never fails a test.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"

namespace telvaro::testing {

inline constexpr std::chrono::seconds kWaitDeadline{60};

// true once `done()` holds; false when it still does not at the deadline.
template <class Condition>
bool wait_until(Condition&& done, std::chrono::steady_clock::duration deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The complete lines of the file at `path` once it has at least `count` of them (what it has at
// the deadline otherwise).
inline std::vector<std::string> wait_for_lines(const std::string& path, std::size_t count) {
  std::vector<std::string> lines;
  wait_until([&] {
    lines.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && !in.eof()) lines.push_back(line);
    return lines.size() >= count;
  });
  return lines;
}

// Cancels `source` from a thread of its own as soon as the file at `sign` exists (a program
// under test creates it once it runs, so the cancellation meets it running and not before it
// started). The thread gives up, without cancelling, when the returned handle is destroyed first.
[[nodiscard]] inline std::jthread cancel_once_exists(core::CancelSource& source, std::string sign) {
  return std::jthread([&source, sign = std::move(sign)](std::stop_token stop) {
    wait_until([&] { return stop.stop_requested() || std::filesystem::exists(sign); });
    if (!stop.stop_requested()) source.cancel();
  });
}

}  // namespace telvaro::testing
