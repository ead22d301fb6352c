#include "seekpreview/seekpreview.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::seekpreview {
namespace {

namespace fs = std::filesystem;

// A real H.264 video of `seconds` at 5 frames a second (long ones stay quick to make) with a key
// frame every `gop` frames.
void make_video(const std::string& path, double seconds, int gop) {
  core::Command command{"ffmpeg",
                        {"-hide_banner",
                         "-loglevel",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         fmt::format("testsrc2=size=160x90:rate=5:duration={}", seconds),
                         "-c:v",
                         "libx264",
                         "-preset",
                         "ultrafast",
                         "-g",
                         std::to_string(gop),
                         "-keyint_min",
                         std::to_string(gop),
                         "-sc_threshold",
                         "0",
                         "-pix_fmt",
                         "yuv420p",
                         "-y",
                         path}};
  auto run = core::run_process(core::Context::background(), command);
  ASSERT_TRUE(run.ok()) << run.output;
}

struct Cue {
  double start = 0, end = 0;
  std::string sheet;
  int x = 0, y = 0, w = 0, h = 0;
};

double seconds_of(const std::string& t) {
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
}

std::vector<Cue> parse(const std::string& vtt) {
  EXPECT_TRUE(vtt.starts_with("WEBVTT\n"));
  static const std::regex kCue(
      R"((\d\d:\d\d:\d\d\.\d\d\d) --> (\d\d:\d\d:\d\d\.\d\d\d)\n(seek/(?:\d+\.\d+/)?\d+\.jpg)#xywh=(\d+),(\d+),(\d+),(\d+)\n)");
  std::vector<Cue> out;
  for (std::sregex_iterator it(vtt.begin(), vtt.end(), kCue), end; it != end; ++it) {
    const auto& m = *it;
    out.push_back(Cue{seconds_of(m[1]), seconds_of(m[2]), m[3], std::stoi(m[4]), std::stoi(m[5]),
                      std::stoi(m[6]), std::stoi(m[7])});
  }
  return out;
}

TEST(SeekPreviewTrack, CuesFollowTheIntervalsAndTheSheets) {
  const auto cues = parse(track(205, 240, 135, 2045.5, "seek/"));
  ASSERT_EQ(cues.size(), 205u);
  EXPECT_EQ(cues[0].sheet, "seek/1.jpg");
  EXPECT_EQ(cues[11].x, 240);
  EXPECT_EQ(cues[11].y, 135);
  EXPECT_EQ(cues[99].x, 9 * 240);
  EXPECT_EQ(cues[99].y, 9 * 135);
  EXPECT_EQ(cues[100].sheet, "seek/2.jpg");
  EXPECT_EQ(cues[100].x, 0);
  EXPECT_EQ(cues[204].sheet, "seek/3.jpg");
  EXPECT_DOUBLE_EQ(cues[204].start, 2040);
  EXPECT_DOUBLE_EQ(cues[204].end, 2045.5);
  // A tile that starts past the end of the video is left out; a lone one never.
  EXPECT_EQ(parse(track(3, 240, 135, 19.5)).size(), 2u);
  EXPECT_EQ(parse(track(1, 240, 135, 0.4)).size(), 1u);
}

struct Case {
  const char* name;
  double seconds;
  int gop;  // frames between key frames, at 5 frames a second
  // The key frames' times rounded to the interval, up to the last one: key frames at 0 and 25 s
  // give the tiles of 0, 10 and 20 s (the first two of the key frame at 0), and the last cue
  // runs on to the end of the video.
  std::int64_t tiles;
};

class SeekPreviewMake : public ::testing::TestWithParam<Case> {};

TEST_P(SeekPreviewMake, SheetsAndTrackAgree) {
  const Case& c = GetParam();
  testing::TempDir dir;
  const std::string video = dir.file("v.mp4");
  make_video(video, c.seconds, c.gop);
  Maker maker("ffmpeg", folder(dir.file("thumbs")), 120);
  const Version version{7, 1234, 5678};
  EXPECT_FALSE(maker.done(version));
  const core::Fd fd(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(maker.make(core::Context::background(), version, fd.get(), c.seconds));
  ASSERT_TRUE(maker.done(version));
  const std::string set = maker.set_dir(version);
  EXPECT_EQ(set, dir.file("thumbs/seek/7.1234.5678"));
  const auto cues = parse(testing::read_file(set + "/seek.vtt"));
  ASSERT_EQ(static_cast<std::int64_t>(cues.size()), c.tiles);
  const std::int64_t sheets = (c.tiles + 99) / 100;
  for (std::int64_t n = 1; n <= sheets + 1; ++n) {
    EXPECT_EQ(fs::exists(fmt::format("{}/{}.jpg", set, n)), n <= sheets) << n;
  }
  // Nothing but the sheets and the track is left in the set, nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(set), fs::directory_iterator()), sheets + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(maker.dir()), fs::directory_iterator()), 1);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& cue = cues[i];
    EXPECT_DOUBLE_EQ(cue.start, 10.0 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(cue.end, i + 1 == cues.size() ? c.seconds : 10.0 * static_cast<double>(i + 1));
    // The sheets' address names the file's version.
    ASSERT_TRUE(cue.sheet.starts_with("seek/1234.5678/")) << cue.sheet;
    auto size = jpeg_size(set + "/" + cue.sheet.substr(cue.sheet.rfind('/') + 1));
    ASSERT_TRUE(size);
    // 120 pixels wide at 16:9: tiles of 120x68 (ffmpeg rounds the height to even).
    EXPECT_EQ(cue.w, 120);
    EXPECT_EQ(cue.h, 68);
    EXPECT_EQ(size->first, 10 * cue.w);
    EXPECT_EQ(size->second, 10 * cue.h);
    EXPECT_EQ(cue.x, static_cast<int>(i % 100 % 10) * cue.w);
    EXPECT_EQ(cue.y, static_cast<int>(i % 100 / 10) * cue.h);
    EXPECT_LE(cue.x + cue.w, size->first);
    EXPECT_LE(cue.y + cue.h, size->second);
  }
}

INSTANTIATE_TEST_SUITE_P(Durations, SeekPreviewMake,
                         ::testing::Values(Case{"shorter_than_an_interval", 4, 5, 1},
                                           Case{"one_full_sheet", 995, 50, 100},
                                           Case{"many_sheets", 2005, 100, 201},
                                           Case{"no_key_frame_in_the_first_interval", 45, 125, 3}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SeekPreviewMake, ChangedFileReplacesTheOldSetAndRemovalTakesOnlyItsOwn) {
  testing::TempDir dir;
  const std::string video = dir.file("v.mp4");
  make_video(video, 12, 10);
  Maker maker("ffmpeg", folder(dir.file("thumbs")), 120);
  const core::Fd fd(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
  const auto ctx = core::Context::background();
  ASSERT_TRUE(maker.make(ctx, Version{1, 10, 20}, fd.get(), 12));
  ASSERT_TRUE(maker.make(ctx, Version{10, 10, 20}, fd.get(), 12));
  // The file changed: its new set replaces the old one.
  const Version changed{1, 11, 21};
  EXPECT_FALSE(maker.done(changed));
  ASSERT_TRUE(maker.make(ctx, changed, fd.get(), 12));
  EXPECT_FALSE(fs::exists(maker.set_dir(Version{1, 10, 20})));
  EXPECT_TRUE(fs::exists(maker.set_dir(changed)));
  remove(maker.dir(), 1);
  EXPECT_FALSE(fs::exists(maker.set_dir(changed)));
  EXPECT_TRUE(fs::exists(maker.set_dir(Version{10, 10, 20})));
}

TEST(SeekPreviewMake, FailureLeavesNothingButItsMark) {
  testing::TempDir dir;
  const std::string junk = dir.write("junk.mp4", "not a video at all");
  Maker maker("ffmpeg", folder(dir.file("thumbs")), 120);
  const core::Fd fd(::open(junk.c_str(), O_RDONLY | O_CLOEXEC));
  const Version version{3, 18, 1};
  auto made = maker.make(core::Context::background(), version, fd.get(), 60);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("ffmpeg: ")) << made.error().message();
  EXPECT_FALSE(fs::exists(maker.set_dir(version)));
  // Not tried again at once; the mark is all that is left, and removal takes it too.
  EXPECT_TRUE(maker.done(version));
  EXPECT_EQ(std::distance(fs::directory_iterator(maker.dir()), fs::directory_iterator()), 1);
  remove(maker.dir(), 3);
  EXPECT_FALSE(maker.done(version));
}

TEST(SeekPreviewMake, ARunOverItsTimeIsStoppedAndWhatWasLeftBeforeGoes) {
  testing::TempDir dir;
  const std::string video = dir.file("v.mp4");
  make_video(video, 4, 5);
  // A stand-in for ffmpeg that notes its scheduling policy (field 41 of /proc/PID/stat:
  // SCHED_IDLE is 5), writes a sheet and then hangs.
  const std::string policy = dir.file("policy");
  const std::string slow = dir.write("bin/ffmpeg",
                                     "#!/bin/sh\nfor a; do last=$a; done\n"
                                     "set -- $(sed 's/.*) //' /proc/$$/stat)\n"
                                     "eval echo \\${39} > '" +
                                         policy +
                                         "'\n"
                                         "printf x > \"${last%/*}/1.jpg\"\n"
                                         "exec sleep 60\n");
  ::chmod(slow.c_str(), 0755);
  Maker maker(slow, folder(dir.file("thumbs")), 120);
  maker.set_time_limit(std::chrono::milliseconds(300));
  // What a run cut short by the program's end left.
  const std::string stale = maker.dir() + "/.5.abcdef";
  fs::create_directories(stale);
  std::ofstream(stale + "/1.jpg") << "part";
  const core::Fd fd(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
  const Version version{5, 1, 1};
  auto made = maker.make(core::Context::background(), version, fd.get(), 4);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(core::ErrorKind::deadline_exceeded)) << made.error().message();
  EXPECT_TRUE(made.error().message().starts_with("ffmpeg: timed out after"))
      << made.error().message();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(maker.set_dir(version)));
  EXPECT_TRUE(maker.done(version));              // remembered, not run again at the next pass
  EXPECT_EQ(testing::read_file(policy), "5\n");  // in the background
}

}  // namespace
}  // namespace telvaro::seekpreview
