// The segment plan and the playlist, and the working folder's size limit with a real ffmpeg on
// a generated video.

#include "conversion/conversion.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <numeric>

#include "core/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace telvaro::conversion {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

TEST(Segments, StartOnTheFirstKeyFrameAtLeastFourSecondsOn) {
  struct Case {
    std::string name;
    std::vector<double> key_frames;
    double duration;
    std::vector<double> starts;
  };
  const std::vector<Case> cases = {
      {"every two seconds, rounded decimals",
       {0.005, 2.005, 4.005, 6.005, 8.005, 10.005, 12.005, 14.005, 16.005},
       17.5,
       {0, 4.005, 8.005, 12.005, 16.005}},
      {"a last piece under a second joins the one before", {0, 2, 4, 6, 8}, 8.5, {0, 4}},
      {"long groups of pictures are one segment each", {0, 10, 20, 30}, 35, {0, 10, 20, 30}},
      {"irregular", {0, 1, 3.9995, 4.5, 9, 9.1, 13}, 20, {0, 3.9995, 9, 13}},
      {"one key frame", {0}, 600, {0}},
      {"a key frame at the end is none to start at", {0, 5, 10}, 10, {0, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(segment_starts(c.key_frames, c.duration), ElementsAreArray(c.starts)) << c.name;
  }
}

TEST(Segments, ThePlaylistCoversTheWholeDurationAtOnce) {
  const std::vector<double> starts = {0, 4.005, 8.005};
  EXPECT_EQ(playlist(starts, 14.25),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:4.005000,\n0.m4s\n#EXTINF:4.000000,\n1.m4s\n#EXTINF:6.245000,\n2.m4s\n"
            "#EXT-X-ENDLIST\n");
}

TEST(KeyFrames, TheStoredTextReadsBackAndNothingElseDoes) {
  const std::vector<double> times = {0, 0.005, 2.002002, 1234.5};
  EXPECT_EQ(key_frames_text(times), "0 0.005 2.002002 1234.5");
  EXPECT_THAT(parse_key_frames(key_frames_text(times)).value(), ElementsAreArray(times));
  for (std::string_view bad : {"", "1 x", "2 1", "1  2", "nan", "1 1"}) {
    EXPECT_FALSE(parse_key_frames(bad)) << bad;
  }
}

TEST(Modes, HaveTheirNames) {
  for (Mode m : {Mode::remux, Mode::audio, Mode::video}) {
    EXPECT_EQ(parse_mode(mode_name(m)), m);
  }
  EXPECT_FALSE(parse_mode("copy"));
}

// A 120 s video with a key frame every 2 s, made once.
const std::string& long_video() {
  static const std::string kPath = [] {
    static testing::TempDir dir;
    std::string p = dir.file("long.mkv");
    auto made = core::run_process(
        core::Context::background(),
        core::Command{.program = "ffmpeg", .args = {"-v",      "error",
                                                    "-f",      "lavfi",
                                                    "-i",      "testsrc2=size=320x180:rate=25",
                                                    "-f",      "lavfi",
                                                    "-i",      "sine=f=440:sample_rate=48000",
                                                    "-t",      "120",
                                                    "-c:v",    "libx264",
                                                    "-preset", "ultrafast",
                                                    "-g",      "50",
                                                    "-b:v",    "1M",
                                                    "-c:a",    "aac",
                                                    p}});
    if (!made.ok()) throw std::runtime_error(made.output);
    return p;
  }();
  return kPath;
}

std::uint64_t folder_bytes(const std::string& dir) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) sum += e.file_size(ec);
  }
  return sum;
}

// The working folder stays under its limit while a player goes through a video: segments far
// behind the player go. One segment of this video is some 500 KiB.
TEST(Manager, SegmentsFarBehindThePlayerGoWhenTheFolderIsFull) {
  testing::TempDir dir;
  const auto ctx = core::Context::background();
  core::Fd fd(::open(long_video().c_str(), O_RDONLY | O_CLOEXEC));
  auto key_frames = read_key_frames(ctx, "ffprobe", fd.get());
  ASSERT_TRUE(key_frames) << key_frames.error().message();
  Source source;
  source.video_id = 1;
  source.mode = Mode::remux;
  source.audio = 1;
  source.audio_codec = "aac";
  source.starts = segment_starts(*key_frames, 120);
  source.first_key_frame = key_frames->front();
  source.duration = 120;
  ASSERT_EQ(source.starts.size(), 30u);
  const std::uint64_t limit = 3 << 20;
  Manager manager({.dir = dir.file("work"), .cache_size = limit}, logging::Logger());
  auto open = [] { return core::Fd(::open(long_video().c_str(), O_RDONLY | O_CLOEXEC)); };
  std::uint64_t most = 0;
  std::uint64_t biggest = 0;
  for (int n = 0; n < 30; ++n) {
    auto path = manager.segment(ctx, source, n, [&]() -> core::Result<core::Fd> { return open(); });
    ASSERT_TRUE(path) << n << ": " << path.error().message();
    ASSERT_TRUE(fs::exists(*path)) << n;
    biggest = std::max<std::uint64_t>(biggest, fs::file_size(*path));
    most = std::max(most, folder_bytes(dir.file("work")));
  }
  // At most the limit, and what ffmpeg may have made ahead of the player (never removed: the
  // player is about to ask for it; 8 segments) with the one it writes. How far ahead it gets
  // depends on how fast it runs beside this test (under an emulator: all the way).
  EXPECT_LE(most, limit + 9 * biggest);
  std::size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("work"))) {
    left += e.path().extension() == ".m4s";
  }
  EXPECT_LT(left, 30u);
  EXPECT_EQ(manager.conversions(), 1u);
}

// A request waiting for a segment stops waiting once its client is gone; the conversion goes on
// for the next request, and its program is killed when the conversion ends.
TEST(Manager, ARequestWhoseClientWentAwayStopsWaiting) {
  testing::TempDir dir;
  // An ffmpeg that never writes anything.
  const std::string tool = dir.write("ffmpeg", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
  fs::permissions(tool, fs::perms::owner_all);
  Source source;
  source.video_id = 1;
  source.starts = {0, 4, 8};
  source.duration = 12;
  auto manager = std::make_unique<Manager>(Settings{.dir = dir.file("work"), .ffmpeg = tool},
                                           logging::Logger());
  core::CancelSource client;
  auto cancel = testing::cancel_once_exists(client, tool + ".pid");
  auto open = []() -> core::Result<core::Fd> {
    return core::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  };
  auto got = manager->segment(client.context(), source, 1, open);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(core::ErrorKind::cancelled)) << got.error().message();
  EXPECT_EQ(manager->runs(), 1u);
  const int pid = std::stoi(testing::read_file(tool + ".pid"));
  EXPECT_EQ(::kill(pid, 0), 0);
  manager.reset();
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(fs::is_empty(dir.file("work")));
}

}  // namespace
}  // namespace telvaro::conversion
