// Every page in English against the real server: no German text of the text table, and none of
// the German words that pages once wrote directly, may be left on a page a person reads in
// English. Besides: the titles, the library page of one collection, one video, and the
// confirmation of a saved preference form on its own tab.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/text.hpp"
#include "database/database.hpp"
#include "i18n/i18n.hpp"
#include "library/library.hpp"
#include "plugins/http_client.hpp"
#include "plugins/plugins.hpp"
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
using ::testing::HasSubstr;
using ::testing::Not;

using telvaro::testing::NullSink;

// German words the templates and scripts once wrote directly, beside the table's texts.
constexpr std::string_view kGermanWords[] = {
    "Untertitel",  "unbekannt",     "Titel",      "nicht direkt abspielbar",
    "Bibliothek",  "Fehler",        "Sek.",       "Std.",
    "Min.",        "gespeichert",   "Medienprüf", "Gesamt",
    "Laufzeit",    "Keine",         "Bitte",      "Übernehmen",
    "Erfolg",      "Aktualisieren", "Dateien",    "Spuren",
    "Serie",       "Staffel",       "Typ",        "Mitwirkende",
    "verarbeitet", " · und · ",     "Alle",       "Warnungen",
    "Ausblenden",  "Jetzt",
};

// A letter of a word: ASCII letters and digits and every byte of a UTF-8 sequence.
bool word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalnum(b) != 0;
}

// Where `word` stands in `page` as a word of its own (not inside a longer one: "Serie" in
// "Series"); npos when nowhere.
std::size_t find_word(std::string_view page, std::string_view word) {
  for (std::size_t at = page.find(word); at != std::string_view::npos;
       at = page.find(word, at + 1)) {
    const bool starts = at == 0 || !word_byte(word.front()) || !word_byte(page[at - 1]);
    const std::size_t end = at + word.size();
    const bool ends = end == page.size() || !word_byte(word.back()) || !word_byte(page[end]);
    if (starts && ends) return at;
  }
  return std::string_view::npos;
}

// The German texts that must not appear on an English page: each text of the table that
// differs from its English one and is no English text of any key ("Videos", "Info"), split at
// its "{}" placeholders.
std::vector<std::pair<std::string, std::string>> german_texts() {
  std::set<std::string_view> english;
  for (auto key : i18n::keys()) english.insert(i18n::t("en", key));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto key : i18n::keys()) {
    const std::string_view de = i18n::t("de", key);
    if (de == i18n::t("en", key) || english.contains(de)) continue;
    std::string_view rest = de;
    for (;;) {
      const auto hole = rest.find("{}");
      const std::string_view piece = core::trim(rest.substr(0, hole), " ");
      if (piece.size() >= 3) out.emplace_back(std::string(key), std::string(piece));
      if (hole == std::string_view::npos) break;
      rest = rest.substr(hole + 2);
    }
  }
  for (auto word : kGermanWords) out.emplace_back("(written in a page)", std::string(word));
  return out;
}

// Up to 50 bytes either side of `at`, on one line.
std::string around(std::string_view page, std::size_t at) {
  const auto from = at < 50 ? 0 : at - 50;
  std::string out(page.substr(from, 100));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return "…" + out + "…";
}

// What an English page still says in German: "key: text in …around it…" for each find.
std::vector<std::string> german_left(std::string_view page) {
  std::vector<std::string> out;
  for (const auto& [key, text] : german_texts()) {
    const auto at = find_word(page, text);
    if (at == std::string_view::npos) continue;
    out.push_back(key + ": \"" + text + "\" in " + around(page, at));
  }
  // Umlauts and ß never stand in an English text of the fixture.
  for (std::string_view letter : {"ä", "ö", "ü", "Ä", "Ö", "Ü", "ß"}) {
    const auto at = page.find(letter);
    if (at == std::string_view::npos) continue;
    out.push_back(std::string(letter) + " in " + around(page, at));
  }
  return out;
}

class PageTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    plugins_ = std::make_unique<plugins::Service>(*db_, *lib_, http_);
    store_ = std::make_shared<logging::Store>(1000);
    auto text =
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info);
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
    dir_.write("themes/aurora/theme.json", R"({"id":"aurora","name":"Aurora","version":"0.9",)"
                                           R"("author":"Jo","description":"Soft light"})");
    dir_.write("themes/aurora/theme.css", ":root { --accent: #00ffaa; }\n");
  }

  void start(std::string language) {
    Deps deps{.lib = *lib_};
    deps.plugins = plugins_.get();
    deps.config.language = std::move(language);
    deps.config.libraries = {dir_.file("media"), dir_.file("gone")};
    deps.config_path = dir_.file("config.toml");
    deps.log = log_;
    deps.logs = store_;
    deps.themes_root = dir_.file("themes");
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"}, log_,
                                         root_);
    ASSERT_TRUE(task_->wait_listening());
  }

  void TearDown() override {
    if (task_) task_->shutdown(2s);
  }

  // An episode of "Night Train" with every panel of the detail page: a poster and a preview,
  // audio of undetermined language, subtitle tracks a browser cannot show, subtitle files
  // beside it (one of them not playable), a stored AniDB record, a playback position.
  std::int64_t add_episode(int episode, double duration) {
    const std::string name = fmt::format("Night.Train.S01E0{}.mkv", episode);
    dir_.write("media/" + name, "x");
    dir_.write("media/" + name.substr(0, name.size() - 4) + ".en.srt",
               "1\n00:00:01,000 --> "
               "00:00:02,000\nHi\n");
    dir_.write("media/" + name.substr(0, name.size() - 4) + ".en.sup", "x");
    library::Video v;
    v.path = dir_.file("media/" + name);
    v.filename = name;
    v.title = fmt::format("Night Train {}", episode);
    v.size = 734003200;
    v.modified_at = 1;
    v.added_at = 1700000000;
    v.duration = duration;
    v.video_codec = "h264";
    v.container = "matroska";
    v.width = 1920;
    v.height = 1080;
    v.fps = 25;
    v.thumbnail = "thumb.jpg";
    v.poster = "poster.jpg";
    v.favorite = true;
    v.playback_position = duration / 3;
    v.parsed_series = "Night Train";
    v.parsed_season = 1;
    v.parsed_episode = episode;
    v.release_group = "GRP";
    v.detected_quality = "1080p";
    v.audio_json = R"([{"index":1,"Language":"und","Codec":"aac"},{"index":2,"Codec":"ac3"}])";
    v.subtitle_json = R"([{"index":3,"Language":"und","Codec":"hdmv_pgs_subtitle"},)"
                      R"({"index":4,"Language":"","Codec":"eia_608"},)"
                      R"({"index":5,"Language":"eng","Codec":"subrip"}])";
    v.anidb_json = R"({"id":4711,"type":"TV Series","episodes":12,"start_date":"2001-01-01",)"
                   R"("end_date":"2001-03-01","description":"A train at night.",)"
                   R"("ratings":{"permanent":{"value":8.1}},)"
                   R"("titles":[{"language":"en","kind":"main","text":"Night Train"}],)"
                   R"("tags":[{"name":"trains"}],"creators":[{"type":"Direction","name":"Jo"}]})";
    auto id = library::insert_video(core::Context::background(), *db_, v);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  HttpReply get(std::string_view target) {
    auto r = telvaro::testing::http_get(task_->port(), target);
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  HttpReply post_form(std::string_view target, std::string_view body) {
    HttpClient c(task_->port());
    auto r =
        c.request("POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  // The address of the first series on the series list.
  std::string first_series() {
    std::smatch m;
    const std::string list = get("/series").body;
    return std::regex_search(list, m, std::regex("href=\"(/series/[^\"]+)\"")) ? m.str(1) : "";
  }

  telvaro::testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  plugins::HttpClient http_;
  std::unique_ptr<plugins::Service> plugins_;
  std::shared_ptr<logging::Store> store_;
  logging::Logger log_;
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
};

TEST_F(PageTextsTest, EveryEnglishPageIsEnglish) {
  const auto first = add_episode(1, 45);
  add_episode(2, 1500);
  ASSERT_TRUE(plugins_->save_settings(
      core::Context::background(), "online-metadata",
      {{"tmdb_token", "token"}, {"anidb_client", "telvaro"}, {"anidb_clientver", "1"}}));
  start("en");
  const std::string series = first_series();
  ASSERT_FALSE(series.empty());
  const std::vector<std::string> targets = {
      "/",
      "/?q=nothing-matches",
      "/?collection=favorites",
      "/collections",
      "/series",
      series,
      fmt::format("/video/{}", first),
      fmt::format("/watch/{}", first),
      "/settings",
      "/settings?saved=1",
      "/settings?saved=tracks",
      "/settings?saved=appearance",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto r = get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("<html lang=\"en\">"));
    EXPECT_EQ(german_left(r.body), std::vector<std::string>{});
  }
  // The page a browser gets for an address that names nothing.
  for (const char* target : {"/no-such-page", "/video/999999"}) {
    SCOPED_TRACE(target);
    HttpClient client(task_->port());
    auto r = client.request("GET", target, {{"Accept", "text/html,application/xhtml+xml"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_THAT(r->body, HasSubstr("<html lang=\"en\">"));
    EXPECT_EQ(german_left(r->body), std::vector<std::string>{});
  }
  // The panels the test means to see are on the pages it read.
  const std::string detail = get(fmt::format("/video/{}", first)).body;
  for (const char* shown : {"Stored AniDB data", "External subtitles", "File name recognition",
                            "Read NFO", "Subtitles · unknown · hdmv_pgs_subtitle"}) {
    EXPECT_THAT(detail, HasSubstr(shown));
  }
  EXPECT_THAT(get(fmt::format("/watch/{}", first)).body, HasSubstr("Next episode"));
  // With nothing in the library.
  ASSERT_TRUE(db_->execute(core::Context::background(), "DELETE FROM videos"));
  for (const char* target : {"/", "/series", "/collections"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(german_left(get(target).body), std::vector<std::string>{});
  }
}

// The check itself: a German page is full of what it looks for, an English word that holds a
// German one is no find.
TEST_F(PageTextsTest, TheCheckFindsGermanAndOnlyGerman) {
  add_episode(1, 45);
  start("de");
  for (const char* target : {"/", "/settings", "/video/1"}) {
    EXPECT_THAT(german_left(get(target).body), Not(::testing::IsEmpty())) << target;
  }
  EXPECT_EQ(german_left("Series · Type · Titles · videos"), std::vector<std::string>{});
  EXPECT_THAT(german_left("<h2>Serie</h2>"), Not(::testing::IsEmpty()));
}

TEST_F(PageTextsTest, TitlesNameThePageInItsLanguage) {
  const auto id = add_episode(1, 45);
  start("en");
  struct Case {
    std::string language, target, title;
  };
  const Case cases[] = {
      {"en", "/", "Library"},
      {"de", "/", "Bibliothek"},
      {"en", "/?collection=favorites", "Favorites"},
      {"de", "/?collection=favorites", "Favoriten"},
      {"en", "/?collection=no-such-collection", "Library"},
      {"en", "/collections", "Smart Collections"},
      {"en", "/series", "Series"},
      {"de", "/series", "Serien"},
      {"en", "/settings", "Settings"},
      {"en", fmt::format("/video/{}", id), "Night Train 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " " + c.target);
    auto cfg = *app_->config();
    cfg.language = c.language;
    app_->set_config(std::move(cfg));
    EXPECT_THAT(get(c.target).body, HasSubstr("<title>" + c.title + " · Telvaro</title>"));
  }
}

// A collection's page names the collection and says what it holds, instead of the library's
// greeting; one video is "1 video".
TEST_F(PageTextsTest, ACollectionPageNamesTheCollection) {
  add_episode(1, 45);
  start("en");
  const std::string favorites = get("/?collection=favorites").body;
  EXPECT_THAT(favorites, HasSubstr("<h1>Favorites</h1>"));
  EXPECT_THAT(favorites, HasSubstr("Your marked favorites"));
  EXPECT_THAT(favorites, HasSubstr("href=\"/collections\">COLLECTION"));
  EXPECT_THAT(favorites, Not(HasSubstr("Just press play.")));
  EXPECT_THAT(favorites, HasSubstr(">1 video</p>"));
  const std::string library = get("/").body;
  EXPECT_THAT(library, HasSubstr("<h1>Just press play.</h1>"));
  EXPECT_THAT(library, HasSubstr(">1 video</p>"));
  EXPECT_THAT(get("/?collection=nonsense").body, HasSubstr("<h1>Just press play.</h1>"));
  add_episode(2, 45);
  EXPECT_THAT(get("/").body, HasSubstr(">2 videos</p>"));
}

// Each preference form comes back to its own tab, which confirms the save; a form that names
// no tab keeps the old answer.
TEST_F(PageTextsTest, APreferenceFormIsConfirmedOnItsOwnTab) {
  start("en");
  struct Case {
    std::string body, location;
  };
  const Case cases[] = {
      {"tab=tracks&preferred_audio_language=ja", "/settings?saved=tracks#tracks"},
      {"tab=appearance&language=en", "/settings?saved=appearance#appearance"},
      {"tab=library&language=en", "/settings#appearance"},
      {"language=en", "/settings#appearance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post_form("/api/preferences", c.body);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  EXPECT_EQ(app_->config()->preferred_audio_language, "ja");
  // The notice stands in the panel of the tab that was saved, and only there.
  const auto panel = [](const std::string& page, const std::string& name) {
    const auto from = page.find("id=\"panel-" + name + "\"");
    const auto to = page.find("</section>", from);
    return from == std::string::npos ? std::string() : page.substr(from, to - from);
  };
  const std::string notice = "<p class=\"notice\" role=\"status\">Settings saved.</p>";
  for (const std::string tab : {"tracks", "appearance", "1"}) {
    SCOPED_TRACE(tab);
    const std::string page = get("/settings?saved=" + tab).body;
    const std::string shown = tab == "1" ? "library" : tab;
    for (const std::string name : {"library", "appearance", "tracks"}) {
      EXPECT_EQ(panel(page, name).find(notice) != std::string::npos, name == shown) << name;
    }
  }
}

}  // namespace
}  // namespace telvaro::web
