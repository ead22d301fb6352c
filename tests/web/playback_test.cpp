// The facts a player judges a video by, and the playlist for a player outside the browser,
// from the real server over a real catalogue of probed fixture videos.

#include "web/playback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "library/library.hpp"
#include "metadata/metadata.hpp"
#include "support/fixtures.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

namespace telvaro::web {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::HttpClient;
using telvaro::testing::HttpReply;
using telvaro::testing::NullSink;
namespace fixtures = telvaro::testing::fixtures;

// Each test fills a temporary database with video rows, starts the application on a loopback port
// and compares the HTTP replies with literal values. Some rows come from probing a generated file,
// others are written by hand to leave facts out or to carry awkward text. Rows go in through the
// same database object the application's library works on, so they need no scan. A test must call
// start() before its first request, as the client takes its port from the running server.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    log_ = logging::Logger(
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info));
  }

  void start(bool convert_video = false, std::string listen = "127.0.0.1:0") {
    Deps deps{.lib = *lib_};
    deps.config.language = "de";
    deps.config.convert_video = convert_video;
    deps.config.listen_address = listen;
    deps.config_path = dir_.file("config.toml");
    deps.log = log_;
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"}, log_,
                                         root_);
    ASSERT_TRUE(task_->wait_listening());
  }

  void TearDown() override {
    // task_ is still null when SetUp failed or the test ended before start() built it.
    if (task_) task_->shutdown(2s);
  }

  // A row as the scan stores the file at `path` (probed by the real ffprobe) under `name`.
  std::int64_t add_probed(const std::string& path, const std::string& name) {
    auto media = metadata::probe(core::Context::background(), "ffprobe", path);
    EXPECT_TRUE(media) << media.error().message();
    // The function returns a value, so it can't use ASSERT; it records the failure and hands back
    // 0 instead of reading an absent result.
    if (!media) return 0;
    library::Video v;
    // The stored path is not where the probed file lies, so the replies have to be built from the
    // row.
    v.path = "/media/" + name;
    v.filename = name;
    // Only the last extension goes: "Serie.S01E01.mkv" gives "Serie.S01E01". A name without a dot
    // stays whole, since npos as a length means the rest.
    v.title = name.substr(0, name.rfind('.'));
    v.size = 1000;
    v.modified_at = 1;
    v.added_at = 1;
    v.duration = media->duration;
    v.video_codec = media->video_codec;
    v.width = media->width;
    v.height = media->height;
    v.container = media->container;
    v.audio_json = metadata::audio_json(media->audio_tracks);
    v.video_profile = media->video_profile;
    v.video_level = media->video_level;
    v.pix_fmt = media->pix_fmt;
    // A depth of 0 means none was found. The field then stays unset, which the endpoint reports as
    // null and not as 0.
    if (media->bit_depth > 0) v.bit_depth = media->bit_depth;
    auto id = library::insert_video(core::Context::background(), *db_, v);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  // Opens a new connection for each request. A failed request is recorded and yields an empty
  // reply, so the caller goes on to its own checks.
  HttpReply get(std::string_view target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpClient client(task_->port());
    auto r = client.request("GET", target, std::move(headers));
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  nlohmann::json facts(std::int64_t id) {
    auto reply = get(fmt::format("/api/videos/{}/playback", id));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // With exceptions off, a malformed body gives a discarded value instead of throwing here.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // Members are destroyed in reverse order, so the server goes before the application, and the
  // library before the database it was built on. Keep this order when adding fields.
  telvaro::testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  logging::Logger log_;
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
};

TEST_F(PlaybackTest, FactsOfProbedFilesWithTheirCodecStrings) {
  fixtures::VideoOptions hevc;
  hevc.video_codec = "libx265";
  // Ten bits per sample make this a Main 10 stream, which the expected codec string and bit depth
  // depend on.
  hevc.pix_fmt = "yuv420p10le";
  hevc.audio_codec = "ac3";
  hevc.audio_channels = 6;
  hevc.audio_language = "ger";
  const auto hevc_file = dir_.file("hevc.mkv");
  fixtures::make_video(hevc_file, hevc);
  const auto mp4 = add_probed(fixtures::h264_aac_mp4(), "Film.mp4");
  const auto mkv = add_probed(hevc_file, "Serie.S01E01.mkv");
  fixtures::VideoOptions vp9;
  vp9.video_codec = "libvpx-vp9";
  vp9.audio_codec = "libopus";
  vp9.seconds = 1;
  const auto vp9_file = dir_.file("clip.webm");
  fixtures::make_video(vp9_file, vp9);
  const auto webm = add_probed(vp9_file, "Clip.webm");
  start();

  auto direct = facts(mp4);
  // Doubled braces are fmt's escape for literal ones. The duration is copied from the reply
  // itself, so this comparison can't fail on it; the check after it sets a lower bound. In
  // "avc1.42E00B", 42 is the Baseline profile, E0 the constraint flags and 0B the level, 11 in
  // hexadecimal.
  EXPECT_EQ(direct, nlohmann::json::parse(fmt::format(
                        R"({{"id":{0},"duration":{1},"container":"mov","mime":"video/mp4",
                            "direct":"/stream/{0}",
                            "video":{{"codec":"h264","profile":"Constrained Baseline","level":11,
                                      "pix_fmt":"yuv420p","bit_depth":8,"width":160,"height":90,
                                      "codecs":"avc1.42E00B"}},
                            "audio":[{{"index":1,"codec":"aac","codecs":"mp4a.40.2","language":"und",
                                       "language_code":"","channels":2,"default":true,
                                       "title":""}}],
                            "audio_language":"de","convert_video":false,"hls":"/hls/{0}/"}})",
                        mp4, direct["duration"].dump())));
  EXPECT_GT(direct["duration"].get<double>(), 2);

  auto converted = facts(mkv);
  EXPECT_EQ(converted["mime"], "video/x-matroska");
  // The 2 is the Main 10 profile, L the main tier and 30 level 1, as HEVC counts thirty per level.
  EXPECT_EQ(converted["video"]["codecs"], "hvc1.2.4.L30.B0");
  EXPECT_EQ(converted["video"]["bit_depth"], 10);
  EXPECT_EQ(converted["audio"][0]["codecs"], "ac-3");
  EXPECT_EQ(converted["audio"][0]["channels"], 6);
  EXPECT_EQ(converted["audio"][0]["language"], "ger");
  // The three-letter tag is kept as stored, and the two-letter code beside it has the same form as
  // audio_language.
  EXPECT_EQ(converted["audio"][0]["language_code"], "de");
  // Matroska and WebM share ffprobe's name; the file's tells them apart.
  auto open = facts(webm);
  EXPECT_EQ(open["container"], "matroska");
  EXPECT_EQ(open["mime"], "video/webm");
  // Profile 0, level 1.0, 8 bits.
  EXPECT_EQ(open["video"]["codecs"], "vp09.00.10.08");
  EXPECT_EQ(open["audio"][0]["codecs"], "opus");
}

TEST_F(PlaybackTest, RowsWithoutTheFactsTheSettingAndUnknownVideos) {
  library::Video old;
  old.path = "/media/Alt.mkv";
  old.filename = "Alt.mkv";
  old.video_codec = "h264";
  old.width = 1920;
  old.height = 1080;
  old.container = "matroska";
  old.audio_json = "[]";
  const auto old_id = library::insert_video(core::Context::background(), *db_, old).value();
  // The copy keeps the width and height of 1920x1080, so the empty codec must be enough to make
  // "video" null.
  library::Video sound = old;
  sound.path = "/media/Hörspiel.mka";
  sound.video_codec = "";
  sound.audio_json = R"([{"index":0,"Language":"ger","Codec":"mp3","channels":2,"default":true}])";
  sound.pix_fmt = "";
  const auto sound_id = library::insert_video(core::Context::background(), *db_, sound).value();
  start(/*convert_video=*/true);

  // Probed before the facts were kept: they are null, the codec string is the commonest form.
  auto unknown = facts(old_id);
  // 64 is the High profile and 28 is hexadecimal for 40, level 4.0.
  EXPECT_EQ(unknown["video"], nlohmann::json::parse(R"({"codec":"h264","profile":null,
      "level":null,"pix_fmt":null,"bit_depth":null,"width":1920,"height":1080,
      "codecs":"avc1.640028"})"));
  EXPECT_EQ(unknown["audio"], nlohmann::json::array());
  EXPECT_EQ(unknown["convert_video"], true);
  // The interface's language, until the user chooses one for the audio.
  EXPECT_EQ(unknown["audio_language"], "de");
  // A copy is changed and set as a whole; the next request must see it without a restart.
  auto cfg = *app_->config();
  cfg.preferred_audio_language = "ja";
  app_->set_config(cfg);
  EXPECT_EQ(facts(old_id)["audio_language"], "ja");

  auto audio_only = facts(sound_id);
  EXPECT_TRUE(audio_only["video"].is_null());
  EXPECT_EQ(audio_only["audio"][0]["codecs"], "mp3");

  // An id that isn't a number gets the same 404 as one that no row has.
  for (std::string_view target : {"/api/videos/999/playback", "/api/videos/x/playback"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
}

TEST_F(PlaybackTest, ThePlaylistNamesTheStreamAsTheRequestReachedTheServer) {
  library::Video v;
  v.path = "/media/Serie/Kaze.no.Tabi.S01E03.mkv";
  v.filename = "Kaze.no.Tabi.S01E03.mkv";
  // Written as it is, this title would add an entry of its own to the playlist. Carriage return
  // and line feed each become a space, hence the two spaces in the expected body.
  v.title = "Reise\r\n#EXTINF:0,evil";
  // Rounded to 1423 in the playlist; cutting off the fraction would give 1422.
  v.duration = 1422.6;
  const auto id = library::insert_video(core::Context::background(), *db_, v).value();
  // Listening on every interface, any Host is answered: the playlist must still hold only a
  // host name or address.
  start(false, "0.0.0.0:0");
  const std::string target = fmt::format("/video/{}/play.m3u", id);
  // `address` is what must precede "/stream/" in the playlist. Host names come back in lower case,
  // X-Forwarded-Proto sets the scheme, and 99999 is refused as it exceeds the highest port, 65535.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string address;  // empty: refused
  } cases[] = {
      {{{"Host", "tv.local:8080"}}, "http://tv.local:8080"},
      {{{"Host", "192.168.1.5"}}, "http://192.168.1.5"},
      {{{"Host", "[::1]:9000"}}, "http://[::1]:9000"},
      {{{"Host", "TV.Local:8080"}, {"X-Forwarded-Proto", "https"}}, "https://tv.local:8080"},
      {{{"Host", "evil.example/x?"}}, ""},
      {{{"Host", "a b"}}, ""},
      {{{"Host", "host:99999"}}, ""},
  };
  for (const auto& c : cases) {
    // Reads the first header as the Host, so each case has to list Host first.
    SCOPED_TRACE(c.headers[0].second);
    auto reply = get(target, c.headers);
    if (c.address.empty()) {
      EXPECT_EQ(reply.status, 400);
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "audio/x-mpegurl");
    // The download is named after the video's file with its extension replaced, not after the
    // title.
    EXPECT_EQ(reply.header("Content-Disposition"),
              "attachment; filename=\"Kaze.no.Tabi.S01E03.m3u\"; "
              "filename*=UTF-8''Kaze.no.Tabi.S01E03.m3u");
    EXPECT_EQ(reply.body, fmt::format("#EXTM3U\n#EXTINF:1423,Reise  #EXTINF:0,evil\n{}/stream/{}\n",
                                      c.address, id));
  }
  EXPECT_EQ(get("/video/999/play.m3u").status, 404);
}

}  // namespace
}  // namespace telvaro::web
