/*
 * Turns scan figures into one line of text and keeps that line at the bottom of a terminal while
 * log records pass through. A background thread redraws it periodically, and each record wipes and
 * redraws it too. Both paths run under one mutex, so their output never interleaves. A shown line
 * must be ended by finish(), which the destructor also calls.
 */
#include "scanner/progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/fd.hpp"

namespace telvaro::scanner {
namespace {

// "0:42", "12:05", "1:02:03".
std::string clock_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // 3723 seconds give h = 1, m = 62 % 60 = 2 and s = 3, shown as "1:02:03".
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string errors_text(std::int64_t errors) {
  return fmt::format("{} error{}", errors, errors == 1 ? "" : "s");
}

// Wipes the line the cursor is on.
constexpr std::string_view kWipe = "\r\033[K";

}  // namespace

std::string progress_line(const ScanStatus& s) {
  const std::string phase = s.phase.empty() ? "starting" : s.phase;
  if (s.phase.empty() || s.phase == "discovering") {
    return fmt::format("scan {}: {} found, {} done, {}, {} elapsed", phase, s.discovered,
                       s.processed, errors_text(s.errors), clock_text(s.elapsed));
  }
  if (s.phase == "processing") {
    std::string line =
        fmt::format("scan processing: {}/{} files ({:.0f}%), {}, {} elapsed", s.processed,
                    s.discovered, s.percent, errors_text(s.errors), clock_text(s.elapsed));
    // An estimate of 0 means there is none, so the part is left out.
    if (s.eta > 0) line += fmt::format(", ETA {}", clock_text(s.eta));
    return line;
  }
  if (s.phase == "thumbnails") {
    // Every file is catalogued; the preview images follow.
    const double percent = s.thumbnails_total > 0 ? static_cast<double>(s.thumbnails_done) * 100 /
                                                        static_cast<double>(s.thumbnails_total)
                                                  : 0;
    std::string line =
        fmt::format("scan thumbnails: {}/{} videos ({:.0f}%), {} files checked, {}, {} elapsed",
                    s.thumbnails_done, s.thumbnails_total, percent, s.processed,
                    errors_text(s.errors), clock_text(s.elapsed));
    if (s.thumbnails_eta > 0) line += fmt::format(", ETA {}", clock_text(s.thumbnails_eta));
    return line;
  }
  // complete or cancelled: the summary.
  std::string line =
      fmt::format("scan {}: {}/{} files, {} updated, {}, {} removed", phase, s.processed,
                  s.discovered, s.updated, errors_text(s.errors), s.removed);
  if (s.thumbnails_total > 0) {
    line += fmt::format(", previews of {}/{} videos", s.thumbnails_done, s.thumbnails_total);
  }
  return line + fmt::format(", {} elapsed", clock_text(s.elapsed));
}

TerminalProgress::TerminalProgress(std::shared_ptr<logging::Sink> inner, int fd)
    : inner_(std::move(inner)), fd_(fd) {}

TerminalProgress::~TerminalProgress() {
  // Destroying a std::thread that is still joinable would terminate the program; when no line is
  // shown this does nothing.
  finish();
}

core::Result<void> TerminalProgress::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!showing_) return inner_->write(line);
  (void)core::write_all(fd_, kWipe, "/dev/stderr");
  auto written = inner_->write(line);
  draw();
  return written;
}

void TerminalProgress::start(std::function<ScanStatus()> status, std::chrono::milliseconds period) {
  std::lock_guard lock(mu_);
  // A second start while the line is shown is ignored, and the first status source stays in use.
  if (showing_) return;
  status_ = std::move(status);
  showing_ = true;
  stopping_ = false;
  draw();
  redraw_ = std::thread([this, period] {
    // The wait releases mu_, so records can be written between redraws. A timeout returns false
    // and draws; stopping_ ends the loop without waiting out the period.
    std::unique_lock held(mu_);
    while (!stop_.wait_for(held, period, [this] { return stopping_; })) draw();
  });
}

void TerminalProgress::finish() {
  {
    // This lock must be released before the join: the redraw thread needs mu_ to wake up and see
    // stopping_.
    std::lock_guard lock(mu_);
    if (!showing_) return;
    stopping_ = true;
  }
  stop_.notify_all();
  redraw_.join();
  std::lock_guard lock(mu_);
  // showing_ is still true up to here, so a record written during the join is still placed above
  // the line.
  draw();
  (void)core::write_all(fd_, "\n", "/dev/stderr");
  showing_ = false;
}

void TerminalProgress::draw() {
  // The status function runs with mu_ held, so it must not log through this sink: that would lock
  // mu_ a second time.
  std::string line = progress_line(status_());
  // A line wider than the terminal would wrap, and \r would then redraw only its last part.
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
    // On 80 columns a line of 95 bytes is cut to 79, leaving the last column free. If the width
    // cannot be read, the line stays whole.
    line.resize(size.ws_col - 1u);
  }
  (void)core::write_all(fd_, std::string(kWipe) + line, "/dev/stderr");
}

}  // namespace telvaro::scanner
