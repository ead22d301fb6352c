// Watching the library folders: a change is scanned by itself after a quiet time, folders made
// later are watched too, a file still being written is probed once it is complete, and nothing
// is watched when watching is switched off.

#include "scanner/watch.hpp"

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "support/wait.hpp"

namespace telvaro::scanner::test {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::wait_until;

class Watch : public ScannerHarness {
 protected:
  void TearDown() override { stop(); }

  // Starts watching with the given quiet time and waits until the folders are watched.
  void start(std::chrono::nanoseconds quiet) {
    watcher_ =
        std::thread([this, quiet] { run_watcher(stop_.context(), cfg_, *scanner_, log_, quiet); });
    ASSERT_TRUE(wait_until([&] { return !records("watching libraries").empty(); }));
  }
  void stop() {
    stop_.cancel();
    if (watcher_.joinable()) watcher_.join();
  }

  std::int64_t id_of(const std::string& path) const {
    for (const auto& r : rows()) {
      if (r.path == path) return r.id;
    }
    return 0;
  }

  core::CancelSource stop_;
  std::thread watcher_;
};

TEST_F(Watch, FilesDroppedIntoTheLibraryAndIntoNewFoldersAreCataloguedByThemselves) {
  cfg_.thumbnail_count = 1;
  rebuild();
  start(500ms);

  const std::string first = add("first.mp4");
  ASSERT_TRUE(wait_until([&] { return id_of(first) != 0; }));
  // A folder made while watching is watched as well: a file copied into it later is found.
  fs::create_directories(library_dir_ + "/Show/Season 1");
  ASSERT_TRUE(wait_until([&] { return records("scan complete").size() >= 2; }));
  const std::string later = add("Show/Season 1/later.mkv", fixtures::hdr_video());
  ASSERT_TRUE(wait_until([&] { return id_of(later) != 0; }));
  // A deleted file leaves the catalogue as well.
  fs::remove(first);
  ASSERT_TRUE(wait_until([&] { return id_of(first) == 0; }));
  EXPECT_EQ(probes(), 2u);
  EXPECT_THAT(records("scan file"), ::testing::IsEmpty());
}

// A file copied slowly keeps the folder busy: it is probed once, when it is complete.
TEST_F(Watch, AFileWrittenInPiecesIsProbedOnceComplete) {
  cfg_.thumbnail_count = 1;
  rebuild();
  start(3s);
  std::ifstream source(fixtures::h264_aac_mp4(), std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(source), {}};
  const std::string path = library_dir_ + "/slow.mp4";
  {
    std::ofstream out(path, std::ios::binary);
    const std::size_t piece = content.size() / 10 + 1;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      out.write(content.data() + at,
                static_cast<std::streamsize>(std::min(piece, content.size() - at)));
      out.flush();
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(wait_until([&] { return id_of(path) != 0; }));
  EXPECT_EQ(probes(), 1u);
  const VideoRow row = rows().front();
  EXPECT_EQ(row.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(row.hash, *quick_hash(fixtures::h264_aac_mp4(), row.size));
  EXPECT_GT(row.duration, 2.0);
  EXPECT_THAT(records("scan file"), ::testing::IsEmpty());
}

TEST_F(Watch, SwitchedOffNothingIsWatched) {
  cfg_.watch_libraries = false;
  rebuild();
  add("a.mp4");
  // Returns at once instead of watching until stopped.
  run_watcher(stop_.context(), cfg_, *scanner_, log_, 10ms);
  EXPECT_THAT(records("watching libraries"), ::testing::IsEmpty());
  EXPECT_THAT(records("scan complete"), ::testing::IsEmpty());
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace telvaro::scanner::test
