#pragma once
// The live progress line of a scan run from the command line on a terminal: one line on
// standard error, redrawn a few times a second from the scan status and ended by the final
// figures. Log records written meanwhile go above it: the line is wiped before each record and
// drawn again after it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/logging.hpp"
#include "scanner/scanner.hpp"

namespace telvaro::scanner {

// The line's text for a status (as Scanner::status gives it), without a line end, e.g.
// "scan processing: 120/500 files (24%), 2 errors, 0:42 elapsed, ETA 2:13", and in the second
// phase "scan thumbnails: 40/500 videos (8%), 500 files checked, 2 errors, 1:10 elapsed, ETA
// 13:35".
std::string progress_line(const ScanStatus& status);

// A log sink for a terminal: forwards every record to `inner` and keeps the progress line below
// the records while a scan is shown.
class TerminalProgress final : public logging::Sink {
 public:
  explicit TerminalProgress(std::shared_ptr<logging::Sink> inner, int fd);
  ~TerminalProgress() override;
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  core::Result<void> write(std::string_view line) override;

  // Shows the line, redrawn every `period` from `status`, until finish().
  void start(std::function<ScanStatus()> status,
             std::chrono::milliseconds period = std::chrono::milliseconds(250));
  // Draws the line a last time and ends it with a newline.
  void finish();

 private:
  void draw();  // with mu_ held

  std::shared_ptr<logging::Sink> inner_;
  int fd_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool showing_ = false;
  bool stopping_ = false;
  std::function<ScanStatus()> status_;
  std::thread redraw_;
};

}  // namespace telvaro::scanner
