// The pass of the seek previews over a real catalogue, real files and the real ffmpeg.

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "seekpreview/seekpreview.hpp"
#include "support/wait.hpp"

namespace telvaro::scanner::test {
namespace {

class SeekPass : public ScannerHarness {
 protected:
  void SetUp() override {
    ScannerHarness::SetUp();
    cfg_.thumbnail_count = 1;
    attach();
  }
  // A new scanner (as after a restart) with its maker.
  void attach() {
    rebuild();
    maker_ = std::make_unique<seekpreview::Maker>(
        cfg_.ffmpeg_path, seekpreview::folder(cfg_.thumbnail_dir), cfg_.seek_preview_width);
    scanner_->set_seek_previews(maker_.get());
  }
  core::Result<void> pass() { return scanner_->make_seek_previews(core::Context::background()); }
  std::string set_of(const VideoRow& row) const {
    return maker_->set_dir({row.id, row.size, row.modified_at});
  }
  bool has_set(const VideoRow& row) const {
    return fs::exists(set_of(row) + "/seek.vtt") && fs::exists(set_of(row) + "/1.jpg");
  }

  std::unique_ptr<seekpreview::Maker> maker_;
};

TEST_F(SeekPass, MakesWhatIsMissingKeepsTheScanCountsAndFollowsTheFiles) {
  add("a.mp4");
  add("b.mp4", fixtures::video_without_audio());
  run_ok();
  const auto made = stills();
  ASSERT_TRUE(pass());
  EXPECT_EQ(stills(), made + 2);
  for (const auto& r : rows()) EXPECT_TRUE(has_set(r)) << r.path;
  ScanStatus s = scanner_->status();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.seek_previews_total, 2);
  EXPECT_EQ(s.seek_previews_done, 2);
  EXPECT_EQ(s.discovered, 2);  // the scan's own counts stay
  EXPECT_EQ(s.thumbnails_done, 2);
  EXPECT_THAT(s.json(), ::testing::HasSubstr(R"("seek_previews_total":2,"seek_previews_done":2)"));

  // Nothing is made twice, and nothing shows in the status.
  const std::int64_t started = s.started_at;
  ASSERT_TRUE(pass());
  EXPECT_EQ(stills(), made + 2);
  EXPECT_EQ(scanner_->status().started_at, started);

  // A changed file gets a new set in place of the old one; a vanished one loses its set.
  const auto before = rows();
  const std::string old_a = set_of(before[0]);
  fs::copy_file(fixtures::hdr_video(), before[0].path, fs::copy_options::overwrite_existing);
  fs::remove(before[1].path);
  run_ok();
  const auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(fs::exists(set_of(before[1])));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(has_set(after[0]));
  EXPECT_FALSE(fs::exists(old_a));

  // Switched off: none made.
  cfg_.seek_previews = false;
  scanner_->set_config(cfg_);
  add("c.mp4");
  run_ok();
  const auto runs_before = stills();
  ASSERT_TRUE(pass());
  EXPECT_EQ(stills(), runs_before);
}

TEST_F(SeekPass, GivesWayToAScanAndIsTakenUpAgainAfterARestart) {
  const std::string block = tmp_.file("block");
  cfg_.ffmpeg_path = wrapper("ffmpeg", "[ -e '" + block + "' ] && exec sleep 60");
  attach();
  add("a.mp4");
  add("b.mp4", fixtures::video_without_audio());
  run_ok();
  std::ofstream(block).put('x');
  const auto made = stills();

  core::Result<void> passed;
  std::thread passing([&] { passed = pass(); });
  ASSERT_TRUE(testing::wait_until([&] { return stills() == made + 1; }));
  EXPECT_TRUE(scanner_->yields());
  ScanStatus s = scanner_->status();
  EXPECT_EQ(s.phase, "seek_previews");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.seek_previews_total, 2);
  EXPECT_EQ(s.seek_previews_done, 0);
  fs::remove(block);
  auto ran = scan();  // the pass is stopped, this scan runs
  passing.join();
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().is(core::ErrorKind::cancelled));
  for (const auto& r : rows()) EXPECT_FALSE(has_set(r)) << r.path;
  // Nothing half-made is left.
  EXPECT_TRUE(fs::is_empty(maker_->dir()));

  // After a restart the server's idle loop finds both again and makes them once a scan is over.
  attach();
  core::CancelSource stop;
  std::thread idle([&] { make_seek_previews_when_idle(stop.context(), *scanner_, log_); });
  EXPECT_TRUE(testing::wait_until([&] {
    const auto all = rows();
    return std::all_of(all.begin(), all.end(), [&](const VideoRow& r) { return has_set(r); });
  }));
  const auto runs = stills();
  add("c.mp4", fixtures::hdr_video());
  run_ok();
  EXPECT_TRUE(testing::wait_until([&] { return has_set(rows()[2]); }));
  stop.cancel();
  idle.join();
  EXPECT_EQ(stills(), runs + 2);  // the new file's still and its seek previews
}

TEST_F(SeekPass, APassTheUserStopsWaitsForTheNextScan) {
  const std::string block = tmp_.file("block");
  cfg_.ffmpeg_path = wrapper("ffmpeg", "[ -e '" + block + "' ] && exec sleep 60");
  attach();
  add("a.mp4");
  add("b.mp4", fixtures::video_without_audio());
  run_ok();
  std::ofstream(block).put('x');
  const auto made = stills();
  core::CancelSource stop;
  std::thread idle([&] { make_seek_previews_when_idle(stop.context(), *scanner_, log_); });
  ASSERT_TRUE(testing::wait_until([&] { return stills() == made + 1; }));
  ASSERT_TRUE(scanner_->cancel());
  ASSERT_TRUE(testing::wait_until([&] { return !scanner_->running(); }));
  fs::remove(block);
  // Not begun again by itself: the pass asked for now is the only one running.
  auto ran = pass();
  stop.cancel();
  idle.join();
  ASSERT_TRUE(ran) << ran.error().message();
  for (const auto& r : rows()) EXPECT_TRUE(has_set(r)) << r.path;
  EXPECT_EQ(stills(), made + 3);  // the one stopped, then both
}

}  // namespace
}  // namespace telvaro::scanner::test
