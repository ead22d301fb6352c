// The subtitle tracks inside a video file, extracted by the real ffmpeg and served from the cache
// through the real server.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "catalogue_server.hpp"
#include "metadata/metadata.hpp"
#include "support/fixtures.hpp"
#include "support/null_sink.hpp"
#include "web/media.hpp"

namespace telvaro::web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Checks that a video's text subtitle tracks are extracted once, kept in the cache and refused
// when the request, the row or the file does not fit. The fixture registers the route, copies and
// probes a sample video and then starts the server, so each test only adds rows and sends
// requests. A test judges the result by the reply, by the number of extraction records in the log
// and by the file names in the cache directory. The track list stored in a row may differ on
// purpose from what the file holds, which is how the failing cases are set up.
metadata::Subtitle track(std::int32_t index, std::string language, std::string codec) {
  metadata::Subtitle t;
  t.index = index;
  t.language = std::move(language);
  t.codec = std::move(codec);
  return t;
}

using telvaro::testing::NullSink;

class EmbeddedSubtitleTest : public CatalogueServer {
 protected:
  // The route has to be on `router_` before `start()`. If the probe fails, the assertion returns
  // before a server exists, and the base destructor then has nothing to shut down.
  void SetUp() override {
    // The text output goes to a null sink; the tests read the records through `store_` instead.
    auto text =
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info);
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
    // As the program registers it: from the cache on the network thread, extraction on the
    // tool queue.
    router_.handle(
        "GET", "/subtitles/{id}/embedded/{stream}",
        [this](http::Request& r) {
          return embedded_subtitle(*lib_, {dir_.path().string()}, cache_, tool_, log_, r);
        },
        http::RouteOptions{.inline_ok = true, .tool_run = true});
    video_path_ = dir_.file("Serie.mkv");
    // Works on a copy because a test changes the file's modification time, which must not reach
    // the shared fixture.
    fs::copy_file(testing::fixtures::mkv_with_text_tracks(), video_path_);
    auto info = metadata::probe(ctx_, "ffprobe", video_path_);
    ASSERT_TRUE(info) << info.error().message();
    tracks_ = info->subtitle_tracks;
    start();
  }

  // A row for the fixture file whose probed tracks are `tracks`.
  std::int64_t add_video(const std::vector<metadata::Subtitle>& tracks, std::string path = "") {
    auto id = add({.path = path.empty() ? video_path_ : path, .container = "matroska"});
    // `add` has no field for subtitle tracks, so the list is written to the row in a second step.
    auto stored = db_->execute(ctx_, "UPDATE videos SET subtitle_json=? WHERE id=?",
                               {metadata::subtitle_json(tracks), id});
    EXPECT_TRUE(stored) << stored.error().message();
    return id;
  }

  std::set<std::string> cached() const {
    std::set<std::string> names;
    std::error_code ec;
    // With an error code, a directory that does not exist yet gives an empty range instead of an
    // exception, so "nothing cached" holds whether or not it was ever created.
    for (const auto& e : fs::directory_iterator(cache_.dir(), ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::size_t extractions() const {
    std::size_t n = 0;
    // Each match adds 1 through the bool. The message is compared whole, so rewording that log
    // record would make every count 0.
    for (const auto& e : store_->list(0)) n += e.message == "subtitle track extracted";
    return n;
  }

  std::shared_ptr<logging::Store> store_ = std::make_shared<logging::Store>(100);
  logging::Logger log_;
  // `dir_` belongs to the base class and is therefore already constructed when this initializer
  // uses it.
  tracks::Cache cache_{tracks::cache_dir(dir_.file("thumbs"))};
  tracks::Tool tool_;
  std::string video_path_;
  std::vector<metadata::Subtitle> tracks_;
};

TEST_F(EmbeddedSubtitleTest, ExtractedOnceThenServedFromTheCacheWithRangesAndConditions) {
  ASSERT_EQ(tracks_.size(), 2u);
  EXPECT_EQ(tracks_[0].title, "Deutsch");
  auto id = add_video(tracks_);
  // The last number is the stream's index in the file, not its place among the subtitles:
  // `tracks_[0]` is stream 2, after the video (0) and the audio (1).
  const std::string german = fmt::format("/subtitles/{}/embedded/2", id);

  auto first = get(german);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->header("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(first->header("Cache-Control"), "no-cache");
  EXPECT_THAT(first->body, StartsWith("WEBVTT\n"));
  EXPECT_THAT(first->body, HasSubstr("\nGrüße aus Köln\n"));
  EXPECT_EQ(extractions(), 1u);

  auto english = get(fmt::format("/subtitles/{}/embedded/3", id));
  ASSERT_TRUE(english);
  EXPECT_EQ(english->status, 200) << english->body;
  EXPECT_THAT(english->body, HasSubstr("\nHello\n<i>world</i>\n"));
  EXPECT_EQ(extractions(), 2u);

  // From the cache: the same bytes, no further run, and the file server's rules.
  auto again = get(german);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(extractions(), 2u);
  const std::string modified(again->header("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  // Sends back the server's own date, so the file counts as unchanged and the reply is 304.
  auto unchanged = get(german, {{"If-Modified-Since", modified}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  // Both ends of a byte range are inclusive: 0-5 is six bytes, exactly "WEBVTT".
  auto part = get(german, {{"Range", "bytes=0-5"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "WEBVTT");
  EXPECT_EQ(extractions(), 2u);
  EXPECT_EQ(cached().size(), 2u);
}

TEST_F(EmbeddedSubtitleTest, AChangedFileIsExtractedAgainAndItsOldTracksGo) {
  auto id = add_video(tracks_);
  const std::string german = fmt::format("/subtitles/{}/embedded/2", id);
  ASSERT_EQ(get(german)->status, 200);
  ASSERT_EQ(get(fmt::format("/subtitles/{}/embedded/3", id))->status, 200);
  ASSERT_EQ(cached().size(), 2u);

  // Another modification time: another version of the file.
  const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  // Only the modification time moves; the size stays the same, so the time alone must make the
  // cached tracks stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, video_path_.c_str(), times, 0), 0);
  auto after = get(german);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_THAT(after->body, HasSubstr("Grüße aus Köln"));
  // Two runs before the change and one after it.
  EXPECT_EQ(extractions(), 3u);
  const auto size = fs::file_size(video_path_);
  // The name holds video id, stream, file size and modification time in seconds. The old file of
  // stream 3 is gone too, although only stream 2 was requested again.
  EXPECT_EQ(cached(), std::set<std::string>{fmt::format("{}.2.{}.1600000000.vtt", id, size)});
}

TEST_F(EmbeddedSubtitleTest, AFailedExtractionAnswers500AndCachesNothing) {
  // The catalogue knows a text track the file does not have (it was replaced since the scan).
  auto tracks = tracks_;
  tracks.push_back(track(5, "fre", "subrip"));
  auto id = add_video(tracks);
  // The second attempt must reach ffmpeg again and fail the same way, so a failure is neither
  // cached nor left behind as a partial file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = get(fmt::format("/subtitles/{}/embedded/5", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_THAT(reply->body, StartsWith("ffmpeg: exit status 1 ("));
    // ffmpeg names a stream as input:stream, so this shows that stream 5 of the only input was
    // asked for.
    EXPECT_THAT(reply->body, HasSubstr("0:5"));
    EXPECT_EQ(cached(), std::set<std::string>{});
  }
  EXPECT_EQ(extractions(), 0u);
}

TEST_F(EmbeddedSubtitleTest, TwoFirstRequestsAtOnceGetTheTrackFromOneExtraction) {
  auto id = add_video(tracks_);
  const std::string request = fmt::format(
      "GET /subtitles/{}/embedded/2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", id);
  testing::HttpClient a(port_);
  testing::HttpClient b(port_);
  // Both requests are sent before either reply is read. Whether the second meets a running
  // extraction or a finished one, the count must stay 1.
  a.send_raw(request);
  b.send_raw(request);
  auto ra = a.read_reply(false, std::chrono::seconds(60));
  auto rb = b.read_reply(false, std::chrono::seconds(60));
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(rb->status, 200);
  EXPECT_THAT(ra->body, HasSubstr("Grüße aus Köln"));
  EXPECT_EQ(ra->body, rb->body);
  EXPECT_EQ(extractions(), 1u);
}

TEST_F(EmbeddedSubtitleTest, OnlyTheVideosTextTracksAreFound) {
  auto tracks = tracks_;
  // A picture-based format: the row lists it as a subtitle, yet it cannot be served as text.
  tracks.push_back(track(4, "ger", "hdmv_pgs_subtitle"));
  auto id = add_video(tracks);
  const std::string other = dir_.file("Other.mkv");
  fs::copy_file(video_path_, other);
  auto broken = add_video(tracks_, other);
  // Unreadable JSON in the row must count as no tracks and answer 404, not 500.
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET subtitle_json='{' WHERE id=?", {broken}));
  auto gone = add_video(tracks_, dir_.file("gone.mkv"));
  // A folder of the library swapped for a link to a folder with a video of the same name.
  fs::create_directories(dir_.file("elsewhere"));
  fs::copy_file(video_path_, dir_.file("elsewhere/Serie.mkv"));
  fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("Season"));
  // The file behind the link exists and has the right tracks, so only the link in its path can
  // cause the refusal.
  auto linked = add_video(tracks_, dir_.file("Season/Serie.mkv"));
  struct Case {
    std::string target, body;
  };
  // An unknown video or track gives the general 404 text; a known track whose file cannot be used
  // gives "video unavailable". "2x" must not be read as 2, which would be a valid stream.
  const Case cases[] = {
      {"/subtitles/999/embedded/2", "404 page not found\n"},
      {"/subtitles/x/embedded/2", "404 page not found\n"},
      {fmt::format("/subtitles/{}/embedded/0", id), "404 page not found\n"},  // the video
      {fmt::format("/subtitles/{}/embedded/1", id), "404 page not found\n"},  // the audio
      {fmt::format("/subtitles/{}/embedded/4", id), "404 page not found\n"},  // pictures
      {fmt::format("/subtitles/{}/embedded/6", id), "404 page not found\n"},  // no stream
      {fmt::format("/subtitles/{}/embedded/-2", id), "404 page not found\n"},
      {fmt::format("/subtitles/{}/embedded/2x", id), "404 page not found\n"},
      {fmt::format("/subtitles/{}/embedded/2", broken), "404 page not found\n"},
      {fmt::format("/subtitles/{}/embedded/2", gone), "video unavailable\n"},
      {fmt::format("/subtitles/{}/embedded/2", linked), "video unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = get(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, c.body);
  }
  // No extraction was logged and nothing was cached for any of the refused requests.
  EXPECT_EQ(extractions(), 0u);
  EXPECT_EQ(cached(), std::set<std::string>{});
}

}  // namespace
}  // namespace telvaro::web
