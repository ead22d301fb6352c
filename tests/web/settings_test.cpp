// The settings page and its two forms against the real server: every cleaning rule of the
// library form, the preference rules, saves racing each other, a configuration file that
// cannot be written, and what the page shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "core/duration.hpp"
#include "database/database.hpp"
#include "library/library.hpp"
#include "library/scan_rows.hpp"
#include "plugins/http_client.hpp"
#include "plugins/plugins.hpp"
#include "scanner/scanner.hpp"
#include "support/emulation.hpp"
#include "support/media_helper.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "thumbnail/thumbnail.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

namespace telvaro::config {
// Failures show the configuration as its file text.
void PrintTo(const Config& cfg, std::ostream* out) {
  *out << "\n" << format(cfg);
}
}  // namespace telvaro::config

namespace telvaro::web {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::HttpClient;
using telvaro::testing::HttpReply;
using ::testing::HasSubstr;
using ::testing::Not;

using telvaro::testing::NullSink;

// What every test starts from: values that differ from the defaults in every field, so that a
// field the form must not touch shows when it was touched.
config::Config starting_config() {
  config::Config cfg;
  cfg.listen_address = "127.0.0.1:9999";
  cfg.database_path = "elsewhere/library.db";
  cfg.libraries = {"/old/library"};
  cfg.thumbnail_dir = "elsewhere/thumbs";
  cfg.thumbnail_width = 480;
  cfg.thumbnail_count = 5;
  cfg.scan_interval = std::chrono::minutes(30);
  cfg.scan_workers = 7;
  cfg.ffmpeg_path = "ffmpeg";
  cfg.ffprobe_path = "ffprobe";
  cfg.language = "en";
  cfg.active_theme = "neon";
  cfg.preferred_audio_language = "ja";
  cfg.preferred_subtitle_language = "de";
  return cfg;
}

// Real services on a temporary folder, with the web server on top. SetUp builds the services, a
// test adjusts files, rows or config_path_, and then calls start(). Members are destroyed in
// reverse order of declaration, so task_ goes before app_, app_ before scanner_ and plugins_,
// those before lib_ and db_, and dir_ with the files last. A new member that others are built from
// belongs above them.
class SettingsTest : public ::testing::Test {
 protected:
  // Stops short of starting the server, so that a test can still insert rows, write files or
  // choose another configuration before the first request. A failed ASSERT here skips the test
  // body, but TearDown still runs.
  void SetUp() override {
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    plugins_ = std::make_unique<plugins::Service>(*db_, *lib_, http_);
    store_ = std::make_shared<logging::Store>(1000);
    auto text =
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info);
    // The same store_ is given to the logger here and to the app in start().
    // SavingNewLibraryFoldersStartsAScan counts the scanner's records in it to learn how many
    // scans have ended.
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
    config_path_ = dir_.file("config.toml");
    // Two installed themes and a folder whose theme has no style sheet.
    themes_root_ = dir_.file("themes");
    install_theme("aurora", R"({"id":"aurora","name":"Aurora","version":"0.9","author":"Jo",)"
                            R"("description":"Soft northern light"})");
    // The angle brackets in the author and the ampersand in the description are there for
    // PageShowsTheConfigurationInItsForms, which expects them escaped as &lt;, &gt; and &amp;.
    install_theme("neon", R"({"id":"neon","name":"Neon","version":"1.2",)"
                          R"("author":"Kim <k@example.org>","description":"Bright & loud"})");
    // Written directly and not through install_theme(), which would add the theme.css that this
    // folder has to lack.
    dir_.write("themes/plain/theme.json", R"({"id":"plain","name":"Plain","version":"1"})");
    // Gets a folder under dir_ and not the configuration's thumbnail_dir, which is relative and
    // would depend on the directory the tests run in.
    thumbs_ = std::make_unique<thumbnail::Generator>("ffmpeg", dir_.file("thumbs"), 480, 3);
    // Starts with the same values that start() uses by default. Tests of refused or failed saves
    // can therefore take an unchanged scanner_->config() as proof that the scanner was not given
    // anything.
    scanner_ = std::make_unique<scanner::Scanner>(*db_, starting_config(), *thumbs_, log_);
  }

  // Builds the app from the fixture's services and puts a server on it. A test that calls it again
  // must first shut down and reset task_, because assigning app_ destroys the app the old task was
  // built on. The ASSERTs leave only this function, which has to return void for them.
  void start(config::Config cfg = starting_config()) {
    Deps deps{.lib = *lib_};
    deps.config = std::move(cfg);
    // Read at the moment of the call, so a test that wants another file sets config_path_
    // beforehand. No file is written by the fixture itself: MalformedFormsAre400AndChangeNothing
    // relies on there being none until a save succeeds.
    deps.config_path = config_path_;
    deps.log = log_;
    deps.logs = store_;
    deps.scanner = scanner_.get();
    deps.plugins = plugins_.get();
    deps.themes_root = themes_root_;
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // requests take the real one from task_->port(), which is why start() waits until the server
    // listens.
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"}, log_,
                                         root_);
    ASSERT_TRUE(task_->wait_listening());
  }

  // Stops the server while the services its handlers use still exist. task_ is null if SetUp or
  // start() failed early, or if the test has already shut down and reset it.
  void TearDown() override {
    if (task_) task_->shutdown(2s);
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. If the request
  // fails, the test is marked as failed and goes on with an empty reply, so the pointer-like
  // result is not dereferenced.
  HttpReply get(std::string_view target) {
    auto r = telvaro::testing::http_get(task_->port(), target);
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  // Sends `body` exactly as given. Ordinary callers build it with form(); the test of malformed
  // forms passes a broken escape that form() would have encoded. Each call opens its own client,
  // so several threads may post at once.
  HttpReply post_form(std::string_view target, std::string_view body) {
    HttpClient c(task_->port());
    auto r =
        c.request("POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  // Writes both files a theme needs to be selectable: the folder "plain", with a manifest alone,
  // is refused. The id names the folder, and the caller has to repeat it inside the manifest.
  void install_theme(const std::string& id, const std::string& manifest) {
    dir_.write("themes/" + id + "/theme.json", manifest);
    dir_.write("themes/" + id + "/theme.css", ":root { --accent: #00ffaa; }\n");
  }

  // Parses what is on disk, whereas app_->config() is what the server holds in memory. Tests
  // compare both with the expected value, since a save has to reach both. If loading fails, the
  // default configuration comes back, which differs from starting_config() and so fails the
  // comparison too.
  config::Config file_config() {
    auto loaded = config::load(config_path_);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : config::Config{};
  }

  telvaro::testing::TempDir dir_;
  // The file the app saves to. It takes effect through start(), so changing it later has no
  // influence on a running server.
  std::string config_path_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  std::shared_ptr<logging::Store> store_;
  logging::Logger log_;
  core::CancelSource root_;
  plugins::HttpClient http_;
  std::unique_ptr<plugins::Service> plugins_;
  std::unique_ptr<thumbnail::Generator> thumbs_;
  std::unique_ptr<scanner::Scanner> scanner_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
  // Kept beyond SetUp because one test replaces this folder with a plain file while the server is
  // running.
  std::string themes_root_;
};

// Encodes names and values for a form body. Line breaks, slashes and spaces in a value therefore
// arrive at the server as part of the value and do not break up the form.
std::string form(std::vector<http::Param> fields) {
  return http::encode_query(std::move(fields));
}

// Posts each row to the running server and checks the outcome in four places: the app's memory,
// the file as parsed, the file's text and the scanner's copy.
TEST_F(SettingsTest, LibraryFormCleansEveryField) {
  start();
  // Relative library lines are made absolute against the working directory. The server runs inside
  // the test process, so its directory is also the one read here.
  const std::string cwd = std::filesystem::current_path().string();
  using Field = std::optional<std::string>;
  struct Case {
    const char* name;
    // nullopt leaves the field out of the form, while "" sends it empty. The rules differ by
    // field: a missing width or interval keeps the old value, missing libraries empty the list,
    // and a missing tool path is saved as empty.
    Field libraries, width, interval, ffmpeg, ffprobe;
    std::vector<std::string> want_libraries;
    std::int32_t want_width;
    std::string want_interval;
    // The defaults spare the rows that are not about tool paths from naming them; the last two
    // rows override both.
    std::string want_ffmpeg = "ffmpeg";
    std::string want_ffprobe = "ffprobe";
  };
  const std::string ok_ffmpeg = "ffmpeg", ok_ffprobe = "ffprobe";
  // The width range includes both ends: 160 and 1920 are taken, 159 and 1921 leave the old 480.
  // "0640" is read as decimal 640, not as octal 416. Library paths are tidied as text: "./a/../b"
  // becomes cwd/b and "/x/./y//z/.." becomes /x/y, which then stands twice because duplicates are
  // kept. A tilde is an ordinary folder name. Library lines and tool paths are trimmed, but the
  // interval is not: " 1h" is refused and the old 30 minutes stay.
  const Case cases[] = {
      {"CR LF lines, a blank line, spaces and a trailing slash",
       "/media/Filme\r\n\r\n   /media/Serien/  \r\n",
       "480",
       "30m",
       ok_ffmpeg,
       ok_ffprobe,
       {"/media/Filme", "/media/Serien"},
       480,
       "30m0s"},
      {"relative lines, dots, a tilde and duplicates",
       "videos\n./a/../b\n~/Filme\n/x/./y//z/..\n/x/y\n",
       "480",
       "30m",
       ok_ffmpeg,
       ok_ffprobe,
       {cwd + "/videos", cwd + "/b", cwd + "/~/Filme", "/x/y", "/x/y"},
       480,
       "30m0s"},
      {"tabs and a no-break space around a line",
       "\t/media/A\u00a0\n\u3000\n",
       "480",
       "30m",
       ok_ffmpeg,
       ok_ffprobe,
       {"/media/A"},
       480,
       "30m0s"},
      {"no libraries field empties the list",
       std::nullopt,
       "480",
       "30m",
       ok_ffmpeg,
       ok_ffprobe,
       {},
       480,
       "30m0s"},
      {"width 160 and interval 1h",
       "/m",
       "160",
       "1h",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       160,
       "1h0m0s"},
      {"width 1920 and interval 1.5h",
       "/m",
       "1920",
       "1.5h",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       1920,
       "1h30m0s"},
      {"width with a plus sign, interval 0 switches scheduled scans off",
       "/m",
       "+800",
       "0",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       800,
       "0s"},
      {"a negative interval is taken as well",
       "/m",
       "0640",
       "-5m",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       640,
       "-5m0s"},
      {"width 159 and an interval with a space inside keep the old values",
       "/m",
       "159",
       "1 h",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       480,
       "30m0s"},
      {"width 1921 and an interval with a space before it",
       "/m",
       "1921",
       " 1h",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       480,
       "30m0s"},
      {"width abc and an interval without a unit",
       "/m",
       "abc",
       "10",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       480,
       "30m0s"},
      {"width with a space and an empty interval",
       "/m",
       " 500",
       "",
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       480,
       "30m0s"},
      {"missing width and interval",
       "/m",
       std::nullopt,
       std::nullopt,
       ok_ffmpeg,
       ok_ffprobe,
       {"/m"},
       480,
       "30m0s"},
      {"tool paths are trimmed",
       "/m",
       "480",
       "30m",
       "  /opt/ff/ffmpeg \t",
       "\n/opt/ff/ffprobe ",
       {"/m"},
       480,
       "30m0s",
       "/opt/ff/ffmpeg",
       "/opt/ff/ffprobe"},
      {"empty or missing tool paths are saved empty",
       "/m",
       "480",
       "30m",
       "",
       std::nullopt,
       {"/m"},
       480,
       "30m0s",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server handles all rows, so the app goes back to the starting values each time. Without
    // this, the rows that expect a refused width to leave 480 would find the width of an earlier
    // row, such as 640.
    app_->set_config(starting_config());
    std::vector<http::Param> fields;
    // Skips an unset field, which is how a row expresses a form without that field.
    auto add = [&fields](const char* key, const Field& value) {
      if (value) fields.push_back({key, *value});
    };
    add("libraries", c.libraries);
    add("thumbnail_width", c.width);
    add("scan_interval", c.interval);
    add("ffmpeg_path", c.ffmpeg);
    add("ffprobe_path", c.ffprobe);
    auto r = post_form("/settings", form(fields));
    ASSERT_EQ(r.status, 303) << r.body;
    // The redirect makes the browser load the page with a GET, so reloading it does not post the
    // form again. The query is what makes that page show the notice, as
    // SavedNoticeAndLanguageSwitchOnTheNextPage checks.
    EXPECT_EQ(r.header("Location"), "/settings?saved=1");

    // Starts from the full starting configuration, so comparing whole objects also proves that
    // language, theme, thumbnail folder and the other fields outside this form were left alone.
    config::Config want = starting_config();
    want.libraries = c.want_libraries;
    want.thumbnail_width = c.want_width;
    want.scan_interval = *core::parse_duration(c.want_interval);
    want.ffmpeg_path = c.want_ffmpeg;
    want.ffprobe_path = c.want_ffprobe;
    EXPECT_EQ(*app_->config(), want);
    EXPECT_EQ(file_config(), want);
    // The parsed comparison cannot see how a duration is spelled: "1.5h" and "1h30m0s" load as the
    // same value. Only the text shows that the normalised form was written, here 1h30m0s.
    EXPECT_THAT(telvaro::testing::read_file(config_path_),
                HasSubstr("scan_interval = \"" + c.want_interval + "\"\n"));
    // The scanner got its own copy of exactly what was saved.
    EXPECT_EQ(scanner_->config(), want);
  }
}

// Unlike the library form, where a missing tool path is saved as empty, this route leaves a field
// that was not sent as it was. The rows therefore list only the fields they send.
TEST_F(SettingsTest, PreferencesChangeOnlyTheFieldsSent) {
  start();
  struct Case {
    const char* name;
    std::vector<http::Param> fields;
    // Edits a copy of starting_config() into the expected result. An empty function says that the
    // save must succeed and change nothing.
    std::function<void(config::Config&)> want;
  };
  // The starting values are language "en" and theme "neon", so the row for the appearance form
  // changes only the language although it sends both. Language names are compared exactly: "auto"
  // is kept, while "Auto" falls to German like any unknown word.
  const Case cases[] = {
      {"a language other than en is German; nothing else changes",
       {{"language", "fr"}},
       [](config::Config& c) { c.language = "de"; }},
      {"en", {{"language", "en"}}, [](config::Config&) {}},
      {"auto leaves it to the browser",
       {{"language", "auto"}},
       [](config::Config& c) { c.language = "auto"; }},
      {"Auto is no choice of its own: German",
       {{"language", "Auto"}},
       [](config::Config& c) { c.language = "de"; }},
      {"an empty language is German",
       {{"language", ""}},
       [](config::Config& c) { c.language = "de"; }},
      {"an empty theme is the built-in look",
       {{"theme", ""}},
       [](config::Config& c) { c.active_theme = ""; }},
      {"an installed theme, trimmed",
       {{"theme", "  aurora \t"}},
       [](config::Config& c) { c.active_theme = "aurora"; }},
      {"track languages are trimmed, any text",
       {{"preferred_audio_language", " en "}, {"preferred_subtitle_language", "pt-BR"}},
       [](config::Config& c) {
         c.preferred_audio_language = "en";
         c.preferred_subtitle_language = "pt-BR";
       }},
      {"an empty track language means automatic",
       {{"preferred_subtitle_language", ""}},
       [](config::Config& c) { c.preferred_subtitle_language = ""; }},
      {"the appearance form",
       {{"language", "de"}, {"theme", "neon"}},
       [](config::Config& c) { c.language = "de"; }},
      {"video conversion on",
       {{"convert_video", "true"}},
       [](config::Config& c) { c.convert_video = true; }},
      {"nothing sent: saved unchanged", {}, [](config::Config&) {}},
  };
  // Gives the scanner a configuration that matches neither the starting values nor a row's result.
  // If a preference save passed its configuration on, the check after the loop would see it.
  scanner_->set_config(config::Config{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row expects its change on top of the starting values, so the change made by the row
    // before has to be undone first.
    app_->set_config(starting_config());
    auto r = post_form("/api/preferences", form(c.fields));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("Location"), "/settings#appearance");
    config::Config want = starting_config();
    c.want(want);
    EXPECT_EQ(*app_->config(), want);
    EXPECT_EQ(file_config(), want);
  }
  // None of these fields matter to the scanner: it was never told.
  EXPECT_EQ(scanner_->config(), config::Config{});
  EXPECT_THAT(telvaro::testing::read_file(config_path_), HasSubstr("active_theme = \"neon\"\n"));
}

// Until a language is chosen ("auto", what a first start writes) every page speaks the one its
// request's Accept-Language prefers, and says that it depends on it; a chosen language holds
// whatever the browser asks for, and choosing "auto" again hands it back.
TEST_F(SettingsTest, TheLanguageIsTheBrowsersUntilOneIsChosen) {
  // The language must be "auto" from the start, because starting_config() has a fixed "en" that
  // would override the browser's wish in every case below.
  config::Config cfg = starting_config();
  cfg.language = "auto";
  start(cfg);
  const auto page = [&](std::string_view target, std::string_view accept) {
    HttpClient c(task_->port());
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty string sends no Accept-Language header at all, which is a different request from
    // one with an empty header.
    if (!accept.empty()) headers.emplace_back("Accept-Language", accept);
    auto r = c.request("GET", target, headers, "");
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  };
  struct Case {
    std::string accept, language;
  };
  // Only German and English are offered. In the third row French has the highest weight but is not
  // available, so English with 0.5 wins over German with 0.4. French alone, or no header, ends in
  // German.
  const Case from_browser[] = {
      {"en-US,en;q=0.9", "en"},
      {"de-DE,de;q=0.9,en;q=0.8", "de"},
      {"fr-FR,fr;q=0.9,en;q=0.5,de;q=0.4", "en"},
      {"fr", "de"},
      {"", "de"},
  };
  for (std::string_view target : {"/", "/settings", "/collections"}) {
    for (const auto& c : from_browser) {
      SCOPED_TRACE(std::string(target) + " " + c.accept);
      auto r = page(target, c.accept);
      EXPECT_EQ(r.status, 200);
      EXPECT_THAT(r.body, HasSubstr("<html lang=\"" + c.language + "\">"));
      EXPECT_THAT(r.body, HasSubstr(c.language == "en" ? ">Settings<" : ">Einstellungen<"));
      // Tells a cache that one address has several answers. Without it, a page stored for a German
      // browser could be handed to an English one.
      EXPECT_EQ(r.header("Vary"), "Accept-Language");
    }
  }
  EXPECT_THAT(page("/settings", "en").body,
              HasSubstr("<option value=\"auto\" selected>As in the browser</option>"));

  ASSERT_EQ(post_form("/api/preferences", "language=de").status, 303);
  EXPECT_EQ(file_config().language, "de");
  for (const auto& c : from_browser) {
    auto r = page("/", c.accept);
    EXPECT_THAT(r.body, HasSubstr("<html lang=\"de\">")) << c.accept;
    // With a chosen language the answer no longer depends on the request's header, so a cache may
    // use one copy for all browsers.
    EXPECT_EQ(r.header("Vary"), "") << c.accept;
  }
  ASSERT_EQ(post_form("/api/preferences", "language=auto").status, 303);
  // The file has to hold "auto" itself and not the language worked out for some request; otherwise
  // the next browser would no longer be asked.
  EXPECT_EQ(file_config().language, "auto");
  EXPECT_THAT(page("/", "en").body, HasSubstr("<html lang=\"en\">"));
}

TEST_F(SettingsTest, AThemeWithoutStyleSheetIsRefusedAndNothingSaved) {
  start();
  // Saves once so that there is a file to compare with, and so that the language is "de". The
  // refused requests below ask for "en" as well, which would show if a form were saved in part
  // before its theme was checked.
  ASSERT_EQ(post_form("/api/preferences", "language=de").status, 303);
  const std::string before = telvaro::testing::read_file(config_path_);
  // Not installed, not a theme identifier, or installed without its style sheet.
  for (const char* theme : {"missing", "../neon", "neon/..", "Neon", "plain"}) {
    SCOPED_TRACE(theme);
    auto r = post_form("/api/preferences", form({{"language", "en"}, {"theme", theme}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Theme nicht gefunden\n");
    EXPECT_EQ(app_->config()->language, "de");
    EXPECT_EQ(telvaro::testing::read_file(config_path_), before);
  }
}

// Covers both places a form's fields can come from. A broken escape anywhere refuses the whole
// request, including the well-formed fields beside it.
TEST_F(SettingsTest, MalformedFormsAre400AndChangeNothing) {
  start();
  for (const char* route : {"/settings", "/api/preferences"}) {
    SCOPED_TRACE(route);
    // "zz" are not hexadecimal digits. The valid language=de after it must not be saved either.
    auto r = post_form(route, "libraries=%zz&language=de");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid URL escape \"%zz\"\n");
    HttpClient c(task_->port());
    // Here the body is empty and the escape in the query ends after one digit, so the error must
    // come from reading the query.
    auto in_query = c.request(std::string("POST"), std::string(route) + "?language=%4", {}, "");
    ASSERT_TRUE(in_query);
    EXPECT_EQ(in_query->status, 400);
    EXPECT_EQ(in_query->body, "invalid URL escape \"%4\"\n");
  }
  EXPECT_EQ(*app_->config(), starting_config());
  // No save has succeeded in this test, so the file must not have come into being at all.
  EXPECT_FALSE(std::filesystem::exists(config_path_));
  EXPECT_EQ(scanner_->config(), starting_config());
}

TEST_F(SettingsTest, FieldsInTheQueryCountAfterThoseOfTheBody) {
  start();
  HttpClient c(task_->port());
  // libraries is in both places and the body's value wins; ffmpeg_path is only in the query and is
  // still used. The query therefore fills gaps but does not override.
  auto r = c.request("POST", "/settings?libraries=%2Ffrom%2Fquery&ffmpeg_path=q",
                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "libraries=%2Ffrom%2Fbody");
  ASSERT_EQ(r->status, 303);
  EXPECT_EQ(app_->config()->libraries, std::vector<std::string>{"/from/body"});
  EXPECT_EQ(app_->config()->ffmpeg_path, "q");
}

// Two clients save different forms at the same time, 50 times each, while a third reads the
// file. Every read finds a whole file whose library line and width belong together, and at the
// end both clients' last values are there: no save was lost to the other.
TEST_F(SettingsTest, SavesAtTheSameTimeNeverLoseOrMixEachOther) {
  start();
  constexpr int kRounds = 50;
  // Ties two fields together: save i writes /lib/i and width 200 + i, so a reader can tell whether
  // both came from the same save. The widths run from 200 to 249 and must stay within 160 to 1920,
  // because a refused width would keep its old value and break the pair.
  auto library_form = [](int i) {
    return form({{"libraries", "/lib/" + std::to_string(i)},
                 {"thumbnail_width", std::to_string(200 + i)},
                 {"scan_interval", "30m"},
                 {"ffmpeg_path", "ffmpeg"},
                 {"ffprobe_path", "ffprobe"}});
  };
  // Puts a matching pair into the file before the threads start. Otherwise the reader could find
  // no file, or a preference save could write the starting library with width 480, and either
  // would be reported as a problem.
  ASSERT_EQ(post_form("/settings", library_form(0)).status, 303);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Needs no lock: only the reader thread adds to it, and the main thread looks at it after
  // joining that thread.
  std::vector<std::string> problems;
  std::thread reader([&] {
    while (!done.load()) {
      auto loaded = config::load(config_path_);
      if (!loaded) {
        problems.push_back("unreadable: " + loaded.error().message());
        continue;
      }
      ++reads;
      // A file with /lib/7 must have width 207. Any other width means that fields of two saves
      // were combined.
      if (loaded->libraries.size() != 1 ||
          loaded->libraries[0] != "/lib/" + std::to_string(loaded->thumbnail_width - 200)) {
        problems.push_back("mixed library and width");
      }
    }
  });
  auto library_saves = std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = post_form("/settings", library_form(i));
      EXPECT_EQ(r.status, 303);
    }
  });
  auto preference_saves = std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Touches only fields that the library form does not send. Either route saves the whole
      // configuration, so a route working from an outdated copy would put back the other client's
      // older values.
      auto r =
          post_form("/api/preferences", form({{"language", i % 2 ? "en" : "de"},
                                              {"preferred_audio_language", std::to_string(i)}}));
      EXPECT_EQ(r.status, 303);
    }
  });
  // The reader must run as long as saves are going on, so the flag is set only after both writers
  // have ended. It has to be set before joining the reader, whose loop ends only on the flag.
  library_saves.join();
  preference_saves.join();
  done = true;
  reader.join();
  EXPECT_THAT(problems, ::testing::IsEmpty());
  // An empty list of problems would prove nothing if the reader had not managed a single
  // successful read.
  EXPECT_GT(reads.load(), 0);

  // The last round is i = 49: library /lib/49, width 200 + 49 = 249, language "en" because 49 is
  // odd, and audio language "49".
  config::Config want = starting_config();
  want.libraries = {"/lib/49"};
  want.thumbnail_width = 249;
  want.language = "en";
  want.preferred_audio_language = "49";
  EXPECT_EQ(*app_->config(), want);
  EXPECT_EQ(file_config(), want);
  // The scanner's copy is the last library save, with whatever preferences came before it.
  EXPECT_EQ(scanner_->config().libraries, want.libraries);
  // Only fields of the library form are compared. The language fields in the scanner's copy depend
  // on how the two threads happened to interleave.
  EXPECT_EQ(scanner_->config().thumbnail_width, 249);
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenIs500AndChangesNothing) {
  // The path is a folder (with a file in it), or lies below a plain file.
  const std::string folder = dir_.file("config-folder");
  dir_.write("config-folder/keep.txt", "kept");
  dir_.write("plain", "not a folder");
  // Two different failures: a folder stands where the file should go, or the parent of the file is
  // not a folder. Neither depends on permissions, so the test also works for a user whom
  // permissions do not stop.
  for (const std::string& path : {folder, dir_.file("plain/config.toml")}) {
    SCOPED_TRACE(path);
    config_path_ = path;
    // Runs once per path because the app gets the path when it is built.
    start();
    // std::pair deduces const char* for both members, so the two entries have one type although
    // their texts differ in length; the braced list needs that.
    for (auto [route, body] :
         {std::pair{"/settings", "libraries=%2Fnew&thumbnail_width=300&ffmpeg_path=x"},
          std::pair{"/api/preferences", "language=de&theme=aurora"}}) {
      auto r = post_form(route, body);
      EXPECT_EQ(r.status, 500) << route;
      // The message must name the place that failed, so that the user can tell which file to look
      // after.
      EXPECT_THAT(r.body, HasSubstr(dir_.path().string())) << route;
      EXPECT_EQ(*app_->config(), starting_config()) << route;
      // The settings page says so in a sentence, and its forms keep what was sent.
      EXPECT_THAT(r.header("Content-Type"), HasSubstr("text/html")) << route;
      EXPECT_THAT(r.body, HasSubstr("role=\"alert\" id=\"save-error\">The settings could not be "
                                    "saved: "))
          << route;
      // The form comes back with the refused input, "/new" or the theme aurora, while the
      // configuration in memory still has /old/library and neon. The user can try again without
      // typing it anew.
      EXPECT_THAT(r.body, HasSubstr(std::string_view(route) == "/settings"
                                        ? "/new\n</textarea>"
                                        : "<option value=\"aurora\" selected>"))
          << route;
    }
    EXPECT_EQ(scanner_->config(), starting_config());
    // The page still shows the old values.
    EXPECT_THAT(get("/settings").body, HasSubstr("/old/library\n</textarea>"));
    // The old server has to be gone before the next start() replaces the app it was built on.
    task_->shutdown(2s);
    task_.reset();
  }
  EXPECT_EQ(telvaro::testing::read_file(folder + "/keep.txt"), "kept");
  // Counts the folder's entries: keep.txt alone gives 1, so a file left behind by the failed save
  // would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
  // No half-written file was left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp")));
  }
}

// Folders just saved are scanned at once; saved while a scan runs (one held up by an ffprobe
// that waits for a sign), once that scan has ended.
TEST_F(SettingsTest, SavingNewLibraryFoldersStartsAScan) {
  const std::string sign = dir_.file("go");
  // The script waits until the sign file exists and then fails. It holds a scan at the first video
  // for as long as the test needs, and the video ends up as a failed file.
  const std::string probe = dir_.write(
      "probe.sh", "#!/bin/sh\nwhile [ ! -e '" + sign + "' ]; do sleep 0.02; done\nexit 1\n");
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  start();
  // Counts the log records with this message. A path narrows them to the records that carry it as
  // their "path" attribute; an empty path counts them all.
  const auto records = [&](std::string_view message, const std::string& path) {
    std::size_t n = 0;
    for (const auto& e : store_->list(0)) {
      const auto at = e.attributes.find("path");
      n += e.message == message &&
           (path.empty() || (at != e.attributes.end() && at->second == path));
    }
    return n;
  };
  const std::string more = dir_.file("more");  // not there: the walk warns of it
  // Nothing has been scanned yet, so starting the server does not start a scan, and the one
  // counted next comes from the save.
  ASSERT_EQ(scanner_->status().started_at, 0);
  ASSERT_EQ(post_form("/settings", form({{"libraries", more}, {"ffprobe_path", probe}})).status,
            303);
  // This scan ends although the sign is missing: its only folder does not exist, so there is no
  // video to run the waiting script on.
  ASSERT_TRUE(telvaro::testing::wait_until([&] { return records("scan complete", "") == 1; }));
  EXPECT_EQ(records("walk", more), 1u);

  // The video has to be there before its folder is saved, because that save starts the scan that
  // must get stuck on it.
  const std::string video = dir_.write("videos/a.mp4", "not really a video");
  ASSERT_EQ(
      post_form("/settings", form({{"libraries", dir_.file("videos")}, {"ffprobe_path", probe}}))
          .status,
      303);
  // Running with nothing processed means the second scan is still held up by the script. The next
  // save would otherwise not test the case of a scan in progress.
  ASSERT_TRUE(telvaro::testing::wait_until(
      [&] { return scanner_->status().processed == 0 && scanner_->running(); }));
  ASSERT_EQ(post_form("/settings", form({{"libraries", dir_.file("videos") + "\n" + more},
                                         {"ffprobe_path", probe}}))
                .status,
            303);
  // Creating the sign lets the script end, and with it the second scan. The scan asked for in the
  // meantime can then follow.
  dir_.write("go", "");
  // One scan for the missing folder, one for the videos and one for both, so three in all. If the
  // save during the second scan were forgotten, the count would stay at 2 and the wait would fail.
  ASSERT_TRUE(telvaro::testing::wait_until([&] { return records("scan complete", "") == 3; }));
  // The missing folder was part of the first and the third scan, which makes two warnings.
  EXPECT_EQ(records("walk", more), 2u);
  // The third scan walked both folders; the video that failed is remembered and not probed again.
  EXPECT_EQ(records("scan file", video), 1u);
}

// A library folder that the last scan could not read (itself or a folder in it) is named on the
// settings page with the failure and the user the program reads as; a missing one as before.
TEST_F(SettingsTest, PageNamesTheLibraryFoldersThatCannotBeRead) {
  const std::string fine = dir_.file("fine");
  const std::string locked = dir_.file("locked");
  const std::string missing = dir_.file("missing");
  std::filesystem::create_directories(fine);
  std::filesystem::create_directories(locked + "/season 1");
  // Stores the failures as a scan would have left them. The folders themselves stay readable,
  // since taking away permissions would have no effect for a test run as root.
  ASSERT_TRUE(library::replace_walk_failures(
      core::Context::background(), *db_,
      {{locked + "/season 1", "open " + locked + "/season 1: permission denied"},
       {missing, "lstat " + missing + ": no such file or directory"}},
      1));
  config::Config cfg = starting_config();
  cfg.language = "de";
  cfg.libraries = {fine, locked, missing};
  start(cfg);
  const std::string page = get("/settings").body;
  // Cuts the list with this id out of the page, up to its closing tag, so that a path found
  // elsewhere, such as in the text area, does not count. A list that is absent gives an empty
  // string.
  const auto list = [&](std::string_view id) {
    const auto at = page.find(std::string("id=\"") + std::string(id) + "\"");
    if (at == std::string::npos) return std::string();
    return page.substr(at, page.find("</ul>", at) - at);
  };
  // The failure was recorded for the folder "season 1" below the library. The entry is headed by
  // the library the user configured, and the hint tells which folder inside it failed.
  EXPECT_THAT(list("unreadable-folders"),
              HasSubstr("<span class=\"folder-path\">" + locked +
                        "</span><span class=\"folder-missing\">Ordner nicht lesbar</span><span "
                        "class=\"hint\">open " +
                        locked + "/season 1: permission denied</span>"));
  EXPECT_THAT(list("unreadable-folders"), Not(HasSubstr(fine)));
  // This folder has a recorded failure as well, but it does not exist, so it belongs to the list
  // of missing folders and must not be named twice.
  EXPECT_THAT(list("unreadable-folders"), Not(HasSubstr(missing)));
  EXPECT_THAT(list("missing-folders"), HasSubstr(missing));
  // The check stops at the tag because the user name behind it depends on who runs the test.
  EXPECT_THAT(page, HasSubstr("als der Telvaro läuft: <strong>"));
}

// Rows probed before the facts a browser judges a stream by were kept get a sentence beside
// the full rescan, in the page's language, until a scan has read every one of them.
TEST_F(SettingsTest, ASentenceAsksForAFullRescanWhileRowsLackTheStreamFacts) {
  // An unset pix_fmt stands for a row whose facts were not read yet. An empty one means they were
  // read and there is no picture, as in a sound file.
  const auto row = [](const std::string& name, std::optional<std::string> pix_fmt) {
    library::Video v;
    v.path = "/media/" + name;
    v.filename = name;
    v.title = name;
    v.pix_fmt = std::move(pix_fmt);
    return v;
  };
  // Only the two old rows lack the facts. The sound file's empty value must not be counted, so the
  // page has to say 2 and not 3.
  for (const auto& v : {row("old1.mkv", std::nullopt), row("old2.mkv", std::nullopt),
                        row("new.mkv", "yuv420p"), row("sound.mka", "")}) {
    ASSERT_TRUE(library::insert_video(core::Context::background(), *db_, v));
  }
  config::Config cfg = starting_config();
  // With "auto" one server gives the sentence in both languages, depending on each request's
  // header.
  cfg.language = "auto";
  start(cfg);
  const auto page = [&](std::string_view language) {
    HttpClient c(task_->port());
    auto r = c.request("GET", "/settings", {{"Accept-Language", std::string(language)}}, "");
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  };
  EXPECT_THAT(page("de"), HasSubstr("„Vollständig neu einlesen“ liest sie nach. Noch ohne diese "
                                    "Angaben: <strong id=\"unjudged-count\">2</strong>"));
  EXPECT_THAT(page("en"), HasSubstr("“Re-index everything” reads them. Still without them: "
                                    "<strong id=\"unjudged-count\">2</strong>"));

  // Fills in every row, as a complete rescan would. The sentence then has to vanish altogether
  // instead of showing a count of 0, and without a restart.
  ASSERT_TRUE(db_->execute(core::Context::background(), "UPDATE videos SET pix_fmt='yuv420p'"));
  EXPECT_THAT(page("de"), Not(HasSubstr("unjudged")));
}

// The tab names in the order the page lists them.
std::vector<std::string> tabs(const std::string& page) {
  std::vector<std::string> out;
  static const std::regex kTab("data-tab=\"([a-z]+)\"");
  // A default-constructed iterator marks the end of the matches. The iterator refers to the page's
  // text, which the caller keeps alive; [1] is the name between the quotes.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kTab); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(SettingsTest, PageShowsTheConfigurationInItsForms) {
  config::Config cfg = starting_config();
  const std::string existing = dir_.file("media");
  std::filesystem::create_directory(existing);
  dir_.write("file.mkv", "x");
  // One folder that exists, one that is missing, one path that is a file, and one that would break
  // the page's markup if it were not escaped.
  cfg.libraries = {existing, dir_.file("gone"), dir_.file("file.mkv"), "/media/<b>&\"x"};
  cfg.language = "de";
  // "fr" is not one of the languages the list offers by itself. The page has to add it, or the
  // browser would preselect another entry and the next save would silently change the setting.
  cfg.preferred_subtitle_language = "fr";
  start(cfg);
  auto r = get("/settings");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = r.body;
  EXPECT_THAT(page, HasSubstr("<title>Einstellungen · Telvaro</title>"));
  EXPECT_EQ(tabs(page), (std::vector<std::string>{"library", "appearance", "tracks", "ffmpeg",
                                                  "scan", "plugins", "diagnostics", "problems",
                                                  "stats", "duplicates", "logs"}));
  for (const char* sheet : {"/static/progress.css", "/static/settings.css", "/static/data.css"}) {
    EXPECT_THAT(page, HasSubstr(std::string("<link rel=\"stylesheet\" href=\"") + sheet + "\">"));
  }
  // Every library followed by a line break, escaped.
  EXPECT_THAT(page,
              HasSubstr(">" + existing + "\n" + dir_.file("gone") + "\n" + dir_.file("file.mkv") +
                        "\n/media/&lt;b&gt;&amp;&quot;x\n</textarea>"));
  // The limits in the input are the same as those the server applies, as
  // LibraryFormCleansEveryField shows with 159, 160, 1920 and 1921.
  EXPECT_THAT(page, HasSubstr("name=\"thumbnail_width\" min=\"160\" max=\"1920\" value=\"480\""));
  EXPECT_THAT(page, HasSubstr("name=\"scan_interval\" value=\"30m0s\""));
  EXPECT_THAT(page, Not(HasSubstr("Einstellungen gespeichert.")));

  // Folders that are missing or not folders get a warning; the existing one none.
  std::smatch m;
  // Takes the list up to its first closing tag. [\s\S] is used because a dot does not match line
  // breaks in this regular expression syntax. If there is no list the text is empty, and the
  // checks that follow fail.
  const std::string warnings =
      std::regex_search(page, m, std::regex("<ul class=\"folder-warnings\"[\\s\\S]*?</ul>"))
          ? m.str()
          : "";
  EXPECT_THAT(warnings, HasSubstr(dir_.file("gone") +
                                  "</span><span class=\"folder-missing\">Ordner nicht gefunden"));
  EXPECT_THAT(warnings, HasSubstr(dir_.file("file.mkv") + "</span>"));
  EXPECT_THAT(warnings, HasSubstr("/media/&lt;b&gt;&amp;&quot;x</span>"));
  // The folder does appear on the page, in the text area, so only the cut-out list can show that
  // it has no warning.
  EXPECT_THAT(warnings, Not(HasSubstr(existing + "</span>")));

  // Themes: the active one is preselected, each listed with its details, escaped.
  EXPECT_THAT(page, HasSubstr("<option value=\"\">Systemstandard</option>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"aurora\">Aurora · 0.9</option>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"neon\" selected>Neon · 1.2</option>"));
  EXPECT_THAT(page, HasSubstr("<strong>Neon</strong> · 1.2</span><span class=\"data-sub\">Kim "
                              "&lt;k@example.org&gt; · Bright &amp; loud</span>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"de\" selected>Deutsch</option>"));
  // Track languages: the audio preference ja is chosen; a subtitle language set by hand (fr)
  // is offered, so saving the form keeps it.
  EXPECT_THAT(page, HasSubstr("<option value=\"ja\" selected>日本語</option>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"fr\" selected>fr</option>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"\">Automatisch</option>"));
  // Video conversion is off until it is turned on.
  EXPECT_THAT(page, HasSubstr("<option value=\"false\" selected>Aus</option>\n"
                              "              <option value=\"true\">An</option>"));
  // Not scanning: the scan button is enabled, cancel disabled, the progress box hidden.
  EXPECT_THAT(page, HasSubstr("id=\"scan-now\">"));
  EXPECT_THAT(page, HasSubstr("id=\"scan-cancel\" disabled>"));
  EXPECT_THAT(page, HasSubstr("aria-live=\"polite\" hidden>"));
  EXPECT_THAT(page, HasSubstr("const renderedWhileScanning = false;"));

  // A theme folder that cannot be read leaves the list empty; the page still comes.
  std::filesystem::remove_all(themes_root_);
  dir_.write("themes", "not a folder");
  auto without = get("/settings");
  EXPECT_EQ(without.status, 200);
  EXPECT_THAT(without.body, Not(HasSubstr("Aurora")));
  EXPECT_THAT(without.body, Not(HasSubstr("Installierte Themes")));
}

TEST_F(SettingsTest, OnlineSettingsShowThatATokenIsStoredButNeverTheToken) {
  start();
  auto before = get("/settings").body;
  // The closing bracket directly after spellcheck matters: it shows that the field has neither a
  // value nor a placeholder while no token is stored.
  EXPECT_THAT(before, HasSubstr("name=\"tmdb_token\" autocomplete=\"off\" spellcheck=\"false\">"));
  EXPECT_THAT(before, HasSubstr("id=\"token-hint\" hidden>"));
  // The AniDB fields may stay empty, so that the token can be saved alone.
  EXPECT_THAT(before, HasSubstr("name=\"anidb_client\" value=\"\" spellcheck"));
  EXPECT_THAT(before, HasSubstr("name=\"anidb_clientver\" value=\"\" min=\"1\">"));

  // Saves through the service and not through a form, as this test is only about what the page
  // shows afterwards. The client name contains characters that must be escaped inside an
  // attribute.
  ASSERT_TRUE(plugins_->save_settings(core::Context::background(), "online-metadata",
                                      {{"tmdb_token", "secret-token-4711"},
                                       {"anidb_client", "telvaro\"<x>"},
                                       {"anidb_clientver", "2"}}));
  auto after = get("/settings").body;
  // Searches the entire page, so the token may not turn up in a script or a hidden field either.
  EXPECT_THAT(after, Not(HasSubstr("secret-token-4711")));
  EXPECT_THAT(after, HasSubstr("placeholder=\"•••••••• (stored)\""));
  EXPECT_THAT(after,
              HasSubstr("id=\"token-hint\">A token is stored – leave this empty to keep it</p>"));
  EXPECT_THAT(after,
              HasSubstr("name=\"anidb_client\" value=\"telvaro&quot;&lt;x&gt;\" spellcheck"));
  EXPECT_THAT(after, HasSubstr("name=\"anidb_clientver\" value=\"2\" min=\"1\">"));
}

TEST_F(SettingsTest, FFmpegTabTellsWhichMediaToolsTheScanReadsTheVideosWith) {
  const std::string helper = testing::media_helper_program(dir_);
  const std::string missing = dir_.file("nowhere/telvaro-media");
  // `chosen` is the setting and `program` the helper that is really there or not. The last row has
  // a working helper but chooses the programs, so the setting must win over what is available.
  struct Case {
    std::string name;
    std::string chosen;
    std::string program;
    std::string line;  // the start of the tab's line about them
  } cases[] = {
      {"the helper", "helper", helper,
       R"(<li class="program-found"><span class="data-main"><strong>Media helper</strong> · )"
       R"(libavcodec )"},
      {"a missing helper", "helper", missing,
       R"(<li class="program-missing"><span class="data-main"><strong>Media helper</strong> · )"
       R"(cannot be used: the scan reads the videos with ffprobe and ffmpeg</span><span )"
       R"(class="data-sub data-path">media helper )" +
           missing + ": no such file or directory</span></li>"},
      {"the programs", "programs", helper,
       R"(<li class="program-found"><span class="data-main"><strong>ffprobe and ffmpeg</strong> )"
       R"(· the scan runs them for every file (media_tools = &quot;programs&quot;)</span></li>)"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = starting_config();
    cfg.media_tools = c.chosen;
    // Goes to the scanner and not to the app, whose configuration stays as it was. The line on the
    // page therefore has to tell what the scanner uses, and it follows without a restart.
    scanner_->set_config(cfg);
    scanner_->set_media_helper(c.program, testing::kLimitHelperMemory);
    const std::string page = get("/settings").body;
    const auto list = page.find(R"(<ul class="data-list" id="media-tools">)");
    ASSERT_NE(list, std::string::npos);
    // Limits the checks to this list, because the list of programs further down also names ffprobe
    // and ffmpeg.
    const std::string tools = page.substr(list, page.find("</ul>", list) - list);
    EXPECT_THAT(tools, HasSubstr(c.line));
    // Only a helper that could be run has versions and a path to show. The versions depend on the
    // machine, so the pattern accepts any.
    if (c.program == helper && c.chosen == "helper") {
      EXPECT_THAT(tools, ::testing::ContainsRegex(
                             "libavformat [0-9.]+ · [^<]*</span><span class=\"data-sub "
                             "data-path\">" +
                             helper + "</span>"));
    }
    // The programs' own lines stay, whichever is chosen: other work still runs them.
    EXPECT_THAT(page, HasSubstr(R"(<ul class="data-list" id="ffmpeg-programs">)"));
  }
}

TEST_F(SettingsTest, FFmpegTabNamesTheProgramsFoundAndTheirVersions) {
  // A stand-in that counts how often it is asked, and one that fails.
  const std::string calls = dir_.file("calls");
  const std::string fake = dir_.write(
      "bin/fake-ffmpeg", "#!/bin/sh\necho run >> '" + calls +
                             "'\necho 'ffmpeg version 9.9-test Copyright (c) 2000-2099 the FFmpeg "
                             "developers'\necho 'built with gcc'\n");
  const std::string broken = dir_.write("bin/broken", "#!/bin/sh\nexit 3\n");
  // Without the execute permission neither script could be started, and the broken one would fail
  // for another reason than its exit status 3.
  for (const auto& program : {fake, broken}) ::chmod(program.c_str(), 0755);
  config::Config cfg = starting_config();
  cfg.ffmpeg_path = fake;
  cfg.ffprobe_path = dir_.file("bin/none");
  start(cfg);
  const std::string missing =
      R"(<li class="program-missing"><span class="data-main"><strong>ffprobe</strong> · not found )"
      R"(or does not run</span><span class="data-sub data-path">)";
  auto page = get("/settings").body;
  EXPECT_THAT(page, HasSubstr(R"(<li class="program-found"><span class="data-main"><strong>ffmpeg)"
                              R"(</strong> · ffmpeg version 9.9-test</span><span class="data-sub )"
                              R"(data-path">)" +
                              fake + "</span></li>"));
  // Under an emulator the failed start shows only as the shell's status for it.
  EXPECT_THAT(page,
              HasSubstr(missing +
                        (testing::kSpawnReportsExecFailures
                             ? "fork/exec " + dir_.file("bin/none") + ": no such file or directory"
                             : std::string("exit status 127")) +
                        "</span>"));
  // No installer on this platform: the distribution's package instead.
  EXPECT_THAT(page, Not(HasSubstr("id=\"ffmpeg-install\"")));
  EXPECT_THAT(page, Not(HasSubstr("Der Installer")));
  EXPECT_THAT(page, HasSubstr("apt install ffmpeg"));

  // Asked once while the file stays the same, again once it changes.
  get("/settings");
  // Two pages have been requested so far but the program ran once, so the answer of the first was
  // kept for the second.
  EXPECT_EQ(testing::read_file(calls), "run\n");
  // One more line break changes the file but not what the script does. The second "run" can
  // therefore only come from noticing the change.
  dir_.write("bin/fake-ffmpeg", testing::read_file(fake) + "\n");
  get("/settings");
  EXPECT_EQ(testing::read_file(calls), "run\nrun\n");

  // The real one, a bare name found on PATH and shown with its folder; a program that fails
  // says how.
  cfg.ffmpeg_path = "ffmpeg";
  cfg.ffprobe_path = broken;
  // Replaces the app's configuration in memory. The next page must ask the newly named programs
  // and not repeat the answers for the old ones.
  app_->set_config(cfg);
  page = get("/settings").body;
  // The pattern demands a path that starts with a slash and ends in /ffmpeg, although the
  // configuration has only the bare name. Version and folder are left open, since they depend on
  // the machine.
  EXPECT_THAT(page, ::testing::ContainsRegex(R"(<strong>ffmpeg</strong> · ffmpeg version [^<]+)"
                                             R"(</span><span class="data-sub data-path">/[^<]*)"
                                             R"(/ffmpeg</span>)"));
  // This program exists and starts, unlike bin/none above, so the reason shown is its exit status
  // and not a missing file.
  EXPECT_THAT(page, HasSubstr(R"(<strong>ffprobe</strong> · not found or does not run</span>)"
                              R"(<span class="data-sub data-path">exit status 3</span>)"));
}

TEST_F(SettingsTest, SavedNoticeAndLanguageSwitchOnTheNextPage) {
  config::Config cfg = starting_config();
  cfg.language = "de";
  start(cfg);
  auto saved = post_form("/settings", form({{"libraries", "/m"}}));
  ASSERT_EQ(saved.status, 303);
  // Follows the redirect as a browser would, so the address in the reply and the page's notice are
  // tested together.
  auto de = get(saved.header("Location"));
  EXPECT_THAT(de.body,
              HasSubstr("<p class=\"notice\" role=\"status\">Einstellungen gespeichert.</p>"));

  ASSERT_EQ(post_form("/api/preferences", "language=en").status, 303);
  // The parameter has no value here, and the notice still appears: its presence is enough.
  auto en = get("/settings?saved=");
  EXPECT_THAT(en.body, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(en.body, HasSubstr("<title>Settings · Telvaro</title>"));
  EXPECT_THAT(en.body, HasSubstr(">Settings saved.</p>"));
  EXPECT_THAT(en.body, HasSubstr("<option value=\"en\" selected>English</option>"));
  auto home = get("/");
  EXPECT_THAT(home.body, HasSubstr("Just press play."));
  EXPECT_THAT(home.body, HasSubstr(">Settings</a>"));

  // An unknown language is accepted and becomes German. The English start page from just before
  // therefore has to change.
  ASSERT_EQ(post_form("/api/preferences", "language=xx").status, 303);
  EXPECT_THAT(get("/").body, HasSubstr("Einfach ansehen."));
}

TEST_F(SettingsTest, TheBrandMarkIsTheFaviconOfEveryPage) {
  start();
  auto ico = get("/favicon.ico");
  EXPECT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("Content-Type"), "image/png");
  // Every PNG file begins with these eight bytes, so this checks the content itself and not only
  // the declared type. In the literal, \x89 ends before the P because that is not a hexadecimal
  // digit.
  EXPECT_TRUE(ico.body.starts_with("\x89PNG\r\n\x1a\n"));
  auto svg = get("/static/favicon.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_THAT(svg.body, HasSubstr("<svg"));
  // The icon at the address browsers ask for by themselves must be the same image that the pages
  // link to.
  EXPECT_EQ(get("/static/favicon.png").body, ico.body);
  for (const char* path : {"/", "/collections", "/settings"}) {
    auto page = get(path);
    EXPECT_THAT(page.body, HasSubstr("<link rel=\"icon\" href=\"/static/favicon.svg\" "
                                     "type=\"image/svg+xml\" sizes=\"any\">"))
        << path;
    EXPECT_THAT(page.body, HasSubstr("<link rel=\"icon\" href=\"/static/favicon.png\"")) << path;
  }
}

}  // namespace
}  // namespace telvaro::web
