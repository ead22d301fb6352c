// The progress line of a scan run from a terminal: its text for each phase, and how log records
// written while it shows end up above it.

#include "scanner/progress.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/fd.hpp"

namespace telvaro::scanner::test {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, ShowsTheStatusFiguresOfEachPhase) {
  auto status = [](std::string phase, std::int64_t discovered, std::int64_t processed,
                   std::int64_t errors, std::int64_t elapsed, std::int64_t eta, double percent) {
    ScanStatus s;
    s.phase = std::move(phase);
    s.discovered = discovered;
    s.processed = processed;
    s.errors = errors;
    s.elapsed = elapsed;
    s.eta = eta;
    s.percent = percent;
    s.updated = 7;
    s.removed = 2;
    return s;
  };
  auto thumbnails = [](ScanStatus s, std::int64_t done, std::int64_t total, std::int64_t eta) {
    s.thumbnails_done = done;
    s.thumbnails_total = total;
    s.thumbnails_eta = eta;
    return s;
  };
  struct Case {
    ScanStatus status;
    std::string line;
  } cases[] = {
      {status("", 0, 0, 0, 0, 0, 0), "scan starting: 0 found, 0 done, 0 errors, 0:00 elapsed"},
      {status("discovering", 1234, 56, 1, 3, 0, 0),
       "scan discovering: 1234 found, 56 done, 1 error, 0:03 elapsed"},
      {status("processing", 500, 120, 2, 42, 133, 24.0),
       "scan processing: 120/500 files (24%), 2 errors, 0:42 elapsed, ETA 2:13"},
      // No estimate yet (nothing done in the first second), and hours.
      {status("processing", 3, 0, 0, 0, 0, 0),
       "scan processing: 0/3 files (0%), 0 errors, 0:00 elapsed"},
      {status("processing", 100000, 99999, 0, 3723, 1, 99.999),
       "scan processing: 99999/100000 files (100%), 0 errors, 1:02:03 elapsed, ETA 0:01"},
      {status("complete", 10, 10, 1, 75, 0, 100),
       "scan complete: 10/10 files, 7 updated, 1 error, 2 removed, 1:15 elapsed"},
      {status("cancelled", 10, 4, 6, 5, 0, 40),
       "scan cancelled: 4/10 files, 7 updated, 6 errors, 2 removed, 0:05 elapsed"},
      // The second phase: its own figures and estimate; none of it before it has begun.
      {thumbnails(status("thumbnails", 500, 500, 2, 70, 0, 100), 40, 500, 815),
       "scan thumbnails: 40/500 videos (8%), 500 files checked, 2 errors, 1:10 elapsed, "
       "ETA 13:35"},
      {thumbnails(status("thumbnails", 0, 0, 0, 3, 0, 100), 0, 12, 0),
       "scan thumbnails: 0/12 videos (0%), 0 files checked, 0 errors, 0:03 elapsed"},
      {thumbnails(status("complete", 10, 10, 0, 75, 0, 100), 8, 8, 0),
       "scan complete: 10/10 files, 7 updated, 0 errors, 2 removed, previews of 8/8 videos, "
       "1:15 elapsed"},
      {thumbnails(status("cancelled", 10, 10, 0, 75, 0, 100), 3, 8, 20),
       "scan cancelled: 10/10 files, 7 updated, 0 errors, 2 removed, previews of 3/8 videos, "
       "1:15 elapsed"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.status), c.line);
}

class CollectSink final : public logging::Sink {
 public:
  explicit CollectSink(int fd) : fd_(fd) {}
  core::Result<void> write(std::string_view line) override {
    return core::write_all(fd_, line, "pipe");
  }

 private:
  int fd_;
};

// Records go to the same output as the line: each wipes the line, comes out whole and the line
// follows it; the end leaves the final figures on a line of their own.
TEST(TerminalProgress, RecordsGoAboveTheLineAndTheEndLeavesTheSummary) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::Fd read_end(fds[0]), write_end(fds[1]);
  ScanStatus now;
  now.phase = "processing";
  now.discovered = 4;
  now.processed = 1;
  now.percent = 25;
  {
    TerminalProgress progress(std::make_shared<CollectSink>(write_end.get()), write_end.get());
    ASSERT_TRUE(progress.write("before\n"));
    // Redrawn only by the records and the end within this test.
    progress.start([&] { return now; }, 1h);
    ASSERT_TRUE(progress.write("time=x level=ERROR msg=\"scan file\"\n"));
    now.phase = "complete";
    now.processed = 4;
    progress.finish();
    ASSERT_TRUE(progress.write("after\n"));
  }
  write_end.reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  const std::string line = "scan processing: 1/4 files (25%), 0 errors, 0:00 elapsed";
  EXPECT_EQ(out, "before\n\r\033[K" + line +
                     "\r\033[Ktime=x level=ERROR msg=\"scan file\"\n\r\033[K" + line +
                     "\r\033[Kscan complete: 4/4 files, 0 updated, 0 errors, 0 removed, " +
                     "0:00 elapsed\nafter\n");
}

}  // namespace
}  // namespace telvaro::scanner::test
