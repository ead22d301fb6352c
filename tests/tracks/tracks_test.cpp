// Embedded subtitle tracks: which codecs a browser can show, and their extraction by the real
// ffmpeg into the cache, alone and from several requests at once.

#include "tracks/tracks.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "support/emulation.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace telvaro::tracks {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Runs the track cache on a real Matroska file in a temporary directory and checks what it returns
// and which files it leaves behind. A fixture gives each test its own directory, cache and open
// video; a request combines a key with a tool, which is the default one or a shell script standing
// in front of ffmpeg. Directory contents are compared as whole sets, so a leftover file fails a
// test just as a missing one does. The concurrent tests depend on order: see the first run start,
// see the second request waiting, and only then open the gate or cancel.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  // With an error code, a directory that does not exist gives an empty set instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// ffmpeg behind a gate: each run adds a line to `runs`, then waits until the file `gate`
// exists before the real ffmpeg starts, so a test can hold an extraction while others arrive.
std::string gated_ffmpeg(const testing::TempDir& dir) {
  // The line in `runs` is written before the loop, so seeing it proves that the run has started
  // and is still held. The script is called by its full path while `exec ffmpeg` searches PATH,
  // which is how it reaches the real program. Because of exec, ffmpeg takes over the shell's
  // process, so its exit status is the one the caller sees.
  std::string path = dir.write("bin/ffmpeg", "#!/bin/sh\necho run >> '" + dir.file("runs") +
                                                 "'\nwhile [ ! -e '" + dir.file("gate") +
                                                 "' ]; do sleep 0.01; done\nexec ffmpeg \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// "SubRip" next to "subrip" checks that letter case makes no difference, and an empty codec name
// counts as other.
TEST(Kinds, TextPictureAndOtherCodecs) {
  const std::pair<std::string_view, Kind> cases[] = {
      {"subrip", Kind::text},
      {"ass", Kind::text},
      {"ssa", Kind::text},
      {"webvtt", Kind::text},
      {"mov_text", Kind::text},
      {"text", Kind::text},
      {"SubRip", Kind::text},
      {"hdmv_pgs_subtitle", Kind::picture},
      {"dvb_subtitle", Kind::picture},
      {"dvd_subtitle", Kind::picture},
      {"xsub", Kind::picture},
      {"eia_608", Kind::other},
      {"dvb_teletext", Kind::other},
      {"", Kind::other},
  };
  for (const auto& [codec, kind] : cases) EXPECT_EQ(kind_of(codec), kind) << codec;
}

// Members are built in the order they are declared, and each relies on those above it: the cache
// needs its path, and the path needs the directory.
class CacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string cache_dir_ = dir_.file("thumbs/subtitles");
  Cache cache_{cache_dir_};
  core::Context ctx_ = core::Context::background();
  // Open as the server opens a video before it hands it to ffmpeg.
  core::Fd file_{::open(testing::fixtures::mkv_with_text_tracks().c_str(), O_RDONLY | O_CLOEXEC)};
  // Only a borrowed number: `file_` owns the descriptor and closes it when the fixture goes.
  int video_ = file_.get();
};

TEST_F(CacheTest, ExtractsEachTextTrackOnceAsWebVtt) {
  EXPECT_EQ(cache_dir(dir_.file("thumbs")), cache_dir_);
  struct Case {
    std::int32_t stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{2, {"Grüße aus Köln"}}, {3, {"Hello", "<i>world</i>"}}};
  // Both tracks are read through the same descriptor, so the second extraction must not depend on
  // where the first left the file offset.
  for (const auto& c : cases) {
    const TrackKey key{.video_id = 7, .stream = c.stream, .size = 100, .modified = 1700000000};
    auto first = cache_.get(ctx_, Tool{}, key, video_);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->extracted);
    EXPECT_EQ(first->path, cache_.path(key));
    EXPECT_EQ(fs::path(first->path).filename(), fmt::format("7.{}.100.1700000000.vtt", c.stream));
    const std::string vtt = testing::read_file(first->path);
    EXPECT_THAT(vtt, StartsWith("WEBVTT\n"));
    EXPECT_THAT(vtt, HasSubstr(" --> "));
    // The newlines on both sides require the text to fill a whole line, with its italic tags kept.
    for (const auto& line : c.lines) EXPECT_THAT(vtt, HasSubstr("\n" + line + "\n"));
    // Looks for an opening brace and backslash, as in the ASS override {\i1}, which WebVTT would
    // show as plain text.
    EXPECT_THAT(vtt, ::testing::Not(HasSubstr("{\\")));

    auto again = cache_.get(ctx_, Tool{}, key, video_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->extracted);
    EXPECT_EQ(again->path, first->path);
  }
  // Both tracks of the same version stay; nothing half-done is left.
  EXPECT_EQ(names_in(cache_dir_),
            (std::set<std::string>{"7.2.100.1700000000.vtt", "7.3.100.1700000000.vtt"}));
}

TEST_F(CacheTest, AChangedFileReplacesTheVideosOldTracksAndNoOtherVideos) {
  fs::create_directories(cache_dir_);
  // 70 and 17 contain the digit 7 but are other videos, so matching has to cover the whole id up
  // to its dot.
  for (auto name : {"7.3.100.1.vtt", "70.2.100.1.vtt", "17.2.100.1.vtt", "8.2.5.5.vtt"}) {
    dir_.write("thumbs/subtitles/" + std::string(name), "WEBVTT\n\n");
  }
  auto old = cache_.get(ctx_, Tool{}, {7, 2, 100, 1}, video_);
  ASSERT_TRUE(old) << old.error().message();
  // Stream 3 has the same size and time as the request, so it is still current and stays.
  EXPECT_TRUE(names_in(cache_dir_).contains("7.3.100.1.vtt"));

  // The file now has another size and time: its tracks are extracted again, the old ones go.
  auto changed = cache_.get(ctx_, Tool{}, {7, 2, 2100, 1}, video_);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(changed->extracted);
  EXPECT_EQ(names_in(cache_dir_), (std::set<std::string>{"7.2.2100.1.vtt", "70.2.100.1.vtt",
                                                         "17.2.100.1.vtt", "8.2.5.5.vtt"}));
}

TEST_F(CacheTest, AFailedExtractionCachesNothing) {
  struct Case {
    std::string name;
    Tool tool;
    std::int32_t stream;
    // An empty `contains` matches every message, so that row checks only the start.
    std::string starts, contains;
  };
  const Case cases[] = {
      {"no such stream", Tool{}, 9, "ffmpeg: exit status 1 (", "0:9"},
      // Under an emulator the child reports the missing program by its exit status instead.
      {"no ffmpeg", Tool{.ffmpeg = dir_.file("missing/ffmpeg")}, 2,
       testing::kSpawnReportsExecFailures ? "ffmpeg: fork/exec" : "ffmpeg: exit status 127", ""},
  };
  for (const auto& c : cases) {
    auto got = cache_.get(ctx_, c.tool, {1, c.stream, 100, 1}, video_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.starts)) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.contains)) << c.name;
    EXPECT_EQ(names_in(cache_dir_), std::set<std::string>{}) << c.name;
  }
}

// The 5,000,000 bytes are far more than a pipe holds, so the script can finish only if its error
// output is read while it runs. Each repeated line is 30 bytes with its newline, so head stops 20
// bytes into a line; the bare echo ends that line and lets "last: stopping" start its own.
TEST_F(CacheTest, AnFFmpegThatComplainsAtLengthIsQuotedByTheEndsOfItsComplaint) {
  // Damaged frames may make ffmpeg complain of each one and still write the track: that is an
  // extraction like any other. When it fails, the start and end of what it said are kept.
  const std::string complain =
      "echo 'first: damaged header' >&2; yes 'error while decoding MB 12 34' | head -c 5000000 "
      ">&2; echo >&2; echo 'last: stopping' >&2; ";
  struct Case {
    const char* what;
    std::string then;
    bool extracted;
  } cases[] = {
      {"and extracts the track", "exec ffmpeg \"$@\"", true},
      {"and fails", "exit 1", false},
  };
  std::int32_t video_id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.write(fmt::format("bin/ffmpeg-{}", video_id),
                                        "#!/bin/sh\n" + complain + c.then + "\n");
    ::chmod(path.c_str(), 0755);
    // The id goes up after the script is named: script 30 serves video 31, and script 31 serves
    // video 32. With a shared id, the failing script would never run, as the track from the first
    // round would be found in the cache.
    auto got = cache_.get(ctx_, Tool{.ffmpeg = path}, {++video_id, 2, 100, 1}, video_);
    if (c.extracted) {
      ASSERT_TRUE(got) << got.error().message().substr(0, 200);
      EXPECT_THAT(testing::read_file(got->path), HasSubstr("Grüße aus Köln"));
      continue;
    }
    ASSERT_FALSE(got);
    const std::string& message = got.error().message();
    EXPECT_THAT(message, StartsWith("ffmpeg: exit status 1 (first: damaged header\n"));
    EXPECT_THAT(message, ::testing::EndsWith("\nlast: stopping)"));
    // The text around the quoted output, "ffmpeg: exit status 1 (" and the closing bracket, takes
    // 24 characters, which leaves 6 to spare.
    EXPECT_LE(message.size(), core::kDiagnosticLimit + 30);
  }
}

TEST_F(CacheTest, RequestsArrivingDuringAnExtractionShareIt) {
  const Tool tool{.ffmpeg = gated_ffmpeg(dir_)};
  const TrackKey key{3, 2, 100, 1};
  auto first = std::async(std::launch::async, [&] { return cache_.get(ctx_, tool, key, video_); });
  ASSERT_EQ(testing::wait_for_lines(dir_.file("runs"), 1).size(), 1u);
  auto second = std::async(std::launch::async, [&] { return cache_.get(ctx_, tool, key, video_); });
  // Without this wait the second request could arrive after the extraction and find the finished
  // file, which also gives `extracted` false, and sharing would go untested.
  ASSERT_TRUE(testing::wait_until([&] { return cache_.waiting(key) == 1; }));
  dir_.write("gate", "");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(a->extracted);
  EXPECT_FALSE(b->extracted);
  EXPECT_EQ(a->path, b->path);
  EXPECT_THAT(testing::read_file(b->path), HasSubstr("Grüße aus Köln"));
  // Both requests have returned, so the count is final: one run served the two.
  EXPECT_EQ(testing::wait_for_lines(dir_.file("runs"), 1).size(), 1u);
}

TEST_F(CacheTest, AWaitingRequestTakesOverWhenTheExtractingOneGoesAway) {
  const Tool tool{.ffmpeg = gated_ffmpeg(dir_)};
  const TrackKey key{3, 2, 100, 1};
  core::CancelSource gone;
  auto first =
      std::async(std::launch::async, [&] { return cache_.get(gone.context(), tool, key, video_); });
  ASSERT_EQ(testing::wait_for_lines(dir_.file("runs"), 1).size(), 1u);
  auto second = std::async(std::launch::async, [&] { return cache_.get(ctx_, tool, key, video_); });
  ASSERT_TRUE(testing::wait_until([&] { return cache_.waiting(key) == 1; }));
  gone.cancel();
  // The gate is still shut, so this returns only because cancelling ends the held extraction.
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(core::ErrorKind::cancelled)) << a.error().message();
  // The second request runs its own extraction, which the gate holds until it is opened.
  ASSERT_EQ(testing::wait_for_lines(dir_.file("runs"), 2).size(), 2u);
  dir_.write("gate", "");
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->extracted);
  // The cancelled run must leave no partial file beside the finished track.
  EXPECT_EQ(names_in(cache_dir_), std::set<std::string>{"3.2.100.1.vtt"});
}

TEST_F(CacheTest, AWaitingRequestThatGoesAwayStopsWaiting) {
  const Tool tool{.ffmpeg = gated_ffmpeg(dir_)};
  const TrackKey key{3, 2, 100, 1};
  auto first = std::async(std::launch::async, [&] { return cache_.get(ctx_, tool, key, video_); });
  ASSERT_EQ(testing::wait_for_lines(dir_.file("runs"), 1).size(), 1u);
  // Declared before `second`, whose destructor waits for the task that refers to it, so the source
  // outlives its use.
  core::CancelSource gone;
  auto second =
      std::async(std::launch::async, [&] { return cache_.get(gone.context(), tool, key, video_); });
  ASSERT_TRUE(testing::wait_until([&] { return cache_.waiting(key) == 1; }));
  gone.cancel();
  // Returns while the first extraction is still held, so a cancelled waiter does not wait for the
  // result.
  auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(core::ErrorKind::cancelled)) << b.error().message();
  dir_.write("gate", "");
  // The waiter's cancellation must not reach the extraction it was waiting for.
  auto a = first.get();
  ASSERT_TRUE(a) << a.error().message();
}

TEST(RemoveCached, TakesOnlyTheVideosOwnFiles) {
  testing::TempDir dir;
  // Video 1 owns the first three names, including one with a negative time and one with a leading
  // dot. The rest check the limits: 10 and 11 merely begin with the same digit, and the jpg files
  // carry the id but are not tracks.
  for (auto name : {"1.2.100.5.vtt", "1.3.7.-5.vtt", ".1.2.aB3xYz.vtt", "10.2.100.5.vtt",
                    "11.2.1.1.vtt", ".10.2.aB3xYz.vtt", "1.jpg", "1-2.jpg"}) {
    dir.write(name, "x");
  }
  remove_cached(dir.path().string(), 1);
  EXPECT_EQ(names_in(dir.path().string()),
            (std::set<std::string>{"10.2.100.5.vtt", "11.2.1.1.vtt", ".10.2.aB3xYz.vtt", "1.jpg",
                                   "1-2.jpg"}));
  // A folder that does not exist is nothing to remove.
  remove_cached(dir.file("none"), 1);
}

}  // namespace
}  // namespace telvaro::tracks
