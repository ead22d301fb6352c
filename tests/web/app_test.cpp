/*
 * Runs the web application on a loopback port over a real database file and checks its pages,
 * status codes, headers and log records. The fixture opens the database and the log store first; a
 * test then usually adds its rows and calls start(), which builds the App and serves it from a
 * ServerTask until TearDown stops it. Rows, language and the scan flag are read while requests are
 * served, so a test can change them between two requests without a restart. The tests at the end
 * need no socket: they call page_url, make_app, Templates and a Router with middleware directly.
 */
#include "web/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/database.hpp"
#include "library/library.hpp"
#include "library/scan_rows.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"
#include "web/templates.hpp"
#include "web/view.hpp"

namespace telvaro::web {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::HttpClient;
using telvaro::testing::HttpReply;
using ::testing::HasSubstr;
using ::testing::Not;

using telvaro::testing::NullSink;

// The whole web side on a loopback port, over a real catalogue file.
class AppTest : public ::testing::Test {
 protected:
  // Prepares all but the server, so that a test can put videos into the database before start().
  // If opening the database fails, the test body is not run, but TearDown still is.
  void SetUp() override {
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    store_ = std::make_shared<logging::Store>(1000);
    // The text output goes to a sink for nothing but tests, while the capturing handler around it
    // keeps the records in store_, where access_records() finds them.
    auto text =
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info);
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
  }

  void start(std::span<const EmbeddedFile> files = embedded_files()) {
    Deps deps{.lib = *lib_};
    // A function rather than a value, so /health and the pages see the flag as it is when they are
    // asked.
    deps.scanning = [this] { return scanning_.load(); };
    // The tests expect German texts until they call set_language().
    deps.config.language = "de";
    deps.config_path = dir_.file("config.toml");
    deps.log = log_;
    deps.logs = store_;
    deps.files = files;
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // Port 0 lets the system choose a free port, so tests can run side by side; clients ask
    // task_->port() for the number.
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"}, log_,
                                         root_);
    // Without this wait the first request could arrive before the socket accepts connections.
    ASSERT_TRUE(task_->wait_listening());
  }

  // Stops the server while the objects it uses still exist. There is no task when a test ended
  // before start() got that far.
  void TearDown() override {
    if (task_) task_->shutdown(2s);
  }

  // Writes rows straight into the database, without a scan or real files. The change function runs
  // last, just before the insert, so it can override any default set here.
  void add_videos(int n, std::string_view title,
                  const std::function<void(library::Video&)>& change = {}) {
    for (int i = 0; i < n; ++i) {
      library::Video v;
      // next_ goes on counting over several calls, which keeps paths unique: the first row titled
      // "clip" gets /videos/clip-1.mkv.
      v.path = fmt::format("/videos/{}-{}.mkv", title, next_++);
      // Cuts off the 8 characters of "/videos/", which leaves "clip-1.mkv".
      v.filename = v.path.substr(8);
      v.title = title;
      v.size = 1000;
      v.modified_at = 1;
      // next_ was already raised above, so the first row gets 2 and each later one a higher value,
      // which makes it the newer one.
      v.added_at = next_;
      v.width = 1920;
      v.height = 1080;
      v.duration = 5400;
      if (change) change(v);
      ASSERT_TRUE(library::insert_video(core::Context::background(), *db_, v));
    }
  }

  // Copies the current settings, changes the copy and hands it back whole, so the other settings
  // stay as they were. The App may store another language than the one given, as the "fr" check
  // shows.
  void set_language(std::string language) {
    auto cfg = *app_->config();
    cfg.language = std::move(language);
    app_->set_config(std::move(cfg));
  }

  // A request without a reply marks the test as failed and gives an empty reply, so the checks
  // that follow fail in the ordinary way instead of reading a missing value.
  HttpReply get(std::string_view target) {
    auto r = telvaro::testing::http_get(task_->port(), target);
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  // The "http" records in the log store, as "METHOD path status".
  std::vector<std::string> access_records() {
    std::vector<std::string> out;
    for (const auto& e : store_->list(0)) {
      // Other parts of the program log into the same store; only the access records count here.
      if (e.message != "http") continue;
      out.push_back(e.attributes.at("method") + " " + e.attributes.at("path") + " " +
                    e.attributes.at("status"));
      // The time taken differs from run to run, so it is only checked to be there and stays out of
      // the compared text.
      EXPECT_FALSE(e.attributes.at("duration").empty());
    }
    return out;
  }

  // Members are destroyed in reverse order, and the order here relies on it: the server task goes
  // first, then the App, the library and the database, and the directory that holds the database
  // file goes last.
  telvaro::testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  std::shared_ptr<logging::Store> store_;
  logging::Logger log_;
  // Atomic because the test sets it while the server reads it on another thread.
  std::atomic<bool> scanning_{false};
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
  int next_ = 1;
};

TEST_F(AppTest, HealthShowsWhetherAScanRuns) {
  start();
  auto idle = get("/health");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.header("Content-Type"), "application/json");
  EXPECT_EQ(idle.body, "{\"ok\":true,\"scanning\":false}\n");
  // Changed while the server is running: the next answer has to show it.
  scanning_ = true;
  EXPECT_EQ(get("/health").body, "{\"ok\":true,\"scanning\":true}\n");
}

// Tells a known path with the wrong method, 405 with the allowed methods, from a path that no
// route knows, 404 as plain text.
TEST_F(AppTest, UnknownPathsRefusedMethodsAndRoutesStillToCome) {
  start();
  HttpClient c(task_->port());
  auto post_home = c.request("POST", "/");
  EXPECT_EQ(post_home->status, 405);
  EXPECT_EQ(post_home->headers_named("Allow"), std::vector<std::string>{"GET"});
  EXPECT_EQ(post_home->body, "");
  auto put_settings = c.request("PUT", "/settings");
  EXPECT_EQ(put_settings->status, 405);
  // Each allowed method comes in an Allow header of its own, so two values are expected and not
  // one joined by a comma.
  EXPECT_EQ(put_settings->headers_named("Allow"), (std::vector<std::string>{"GET", "POST"}));
  // The same answers when the request carries a body (a form sent to the wrong address): no
  // route takes it, so the body is not read, but the answer stays 404 or 405.
  for (auto [method, path, status, allow] :
       {std::tuple{"POST", "/", 405, std::vector<std::string>{"GET"}},
        std::tuple{"PUT", "/settings", 405, std::vector<std::string>{"GET", "POST"}},
        std::tuple{"POST", "/nope", 404, std::vector<std::string>{}}}) {
    // A new connection for each case, because a body that the server leaves unread can make the
    // old one unusable for another request.
    HttpClient with_body(task_->port());
    auto r = with_body.request(method, path,
                               {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1");
    ASSERT_TRUE(r) << method << " " << path;
    EXPECT_EQ(r->status, status) << method << " " << path;
    EXPECT_EQ(r->headers_named("Allow"), allow) << method << " " << path;
  }
  // A slash at the end makes another path: /settings is a route, /settings/ is not.
  for (auto path : {"/settings/", "/api/scan/", "/nope", "/video/"}) {
    auto r = c.request("GET", path);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(c.request("GET", "/api/stats")->status, 501);
}

// A 404 comes as an HTML page when a GET or HEAD request names text/html in its Accept header, and
// as the short plain text otherwise.
TEST_F(AppTest, ABrowsersPageRequestThatFindsNothingGetsAPageWithTheWayHome) {
  add_videos(1, "clip");
  start();
  const std::string html = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    std::string method, target, accept;
    bool page;
  };
  const Case cases[] = {
      {"GET", "/nope", html, true},
      {"GET", "/video/999", html, true},  // a row that is not there
      {"GET", "/video/12x", "TEXT/HTML", true},
      {"GET", "/series/nosuchshow", html, true},
      {"GET", "/nope", "", false},     // scripts and tools
      {"GET", "/nope", "*/*", false},  // fetch()
      {"GET", "/thumbnail/999", "image/avif,image/webp,image/apng,*/*;q=0.8", false},
      {"GET", "/stream/999", "*/*", false},
      {"POST", "/nope", html, false},
      {"GET", "/", html, false},  // found: the page itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.accept);
    HttpClient client(task_->port());
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty accept value stands for a request without the header, not for one with a blank
    // value.
    if (!c.accept.empty()) headers.emplace_back("Accept", c.accept);
    auto r = client.request(c.method, c.target, headers);
    ASSERT_TRUE(r);
    // The page that exists is only checked for its status; the checks below are about the 404
    // alone.
    if (c.target == "/") {
      EXPECT_EQ(r->status, 200);
      continue;
    }
    EXPECT_EQ(r->status, 404);
    if (c.page) {
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(r->body, HasSubstr("<title>Seite nicht gefunden · Telvaro</title>"));
      EXPECT_THAT(r->body,
                  HasSubstr(R"(<a class="button button-primary" href="/">Zur Bibliothek</a>)"));
      EXPECT_THAT(r->body, HasSubstr(R"(<link rel="stylesheet" href="/static/app.css">)"));
      EXPECT_THAT(r->header("Content-Security-Policy"), HasSubstr("default-src 'self'"));
    } else {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
  }
  set_language("en");
  HttpClient client(task_->port());
  auto english = client.request("GET", "/nope", {{"Accept", html}});
  ASSERT_TRUE(english);
  EXPECT_THAT(english->body, HasSubstr("<h1>Page not found</h1>"));
  EXPECT_THAT(english->body, HasSubstr(">Go to the library</a>"));
  // HEAD must announce the same page as GET, so its length is compared with the English page
  // fetched just before.
  auto head = client.request("HEAD", "/nope", {{"Accept", html}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(english->body.size()));
  // Logged as the 404 it is.
  EXPECT_THAT(access_records(), ::testing::Contains("GET /nope 404"));
}

// Each path is asked with GET and then HEAD, and the two answers must agree in status, type and
// length, for pages, JSON, static files and a 404 alike.
TEST_F(AppTest, HeadAnswersEveryGetRouteWithoutBody) {
  add_videos(3, "clip");
  start();
  // One connection serves all the requests. A body sent after a HEAD answer would be taken for the
  // start of the next reply, so the shared connection would bring it to light.
  HttpClient c(task_->port());
  for (auto path : {"/", "/collections", "/health", "/static/app.css", "/nope"}) {
    auto get = c.request("GET", path);
    auto head = c.request("HEAD", path);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->status, get->status) << path;
    EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type")) << path;
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size())) << path;
    EXPECT_EQ(head->body, "");
  }
}

TEST_F(AppTest, StaticFilesComeFromTheEmbeddedSet) {
  start();
  HttpClient c(task_->port());
  auto css = c.request("GET", "/static/app.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_THAT(css->body, HasSubstr("--accent: #ff4d5e;"));
  // A header that is not sent reads as an empty string, so these two lines check that neither is
  // there.
  EXPECT_EQ(css->header("Last-Modified"), "");
  EXPECT_EQ(css->header("Cache-Control"), "");
  // Any method, and byte ranges.
  EXPECT_EQ(c.request("POST", "/static/app.css")->body, css->body);
  // Both ends of a byte range count: 0-9 is ten bytes, the same as substr(0, 10).
  auto part = c.request("GET", "/static/app.css", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, css->body.substr(0, 10));
  EXPECT_EQ(part->header("Content-Range"), fmt::format("bytes 0-9/{}", css->body.size()));
  // The range starts behind the end of the file, so there is nothing to send and the answer is
  // 416.
  EXPECT_EQ(c.request("GET", "/static/app.css", {{"Range", "bytes=999999-"}})->status, 416);
  EXPECT_EQ(c.request("GET", "/static/missing.css")->status, 404);
  // The templates are in the same embedded set as the static files, so going up with ".." would
  // find this one if the path were not kept below /static/.
  EXPECT_EQ(c.request("GET", "/static/../templates/home.html")->status, 404);
  auto listing = c.request("GET", "/static/");
  EXPECT_EQ(listing->status, 200);
  EXPECT_THAT(listing->body, HasSubstr("<a href=\"app.css\">app.css</a>"));
  EXPECT_THAT(listing->body, HasSubstr("collections.css"));
}

// Only the exact path /api/logs is left out of the log; /api/logs/ is another path, answers 404
// and is recorded.
TEST_F(AppTest, EveryRequestButTheLogViewersIsLogged) {
  start();
  get("/health");
  get("/api/logs");
  get("/api/logs/");
  HttpClient c(task_->port());
  c.request("POST", "/");
  // Requests refused for their body before any handler runs are logged too.
  HttpClient big(task_->port());
  // There is no video 1 in this catalogue, which the handler would answer with 404. The 400 in the
  // record shows that the 5000 bytes were refused before that.
  big.request("PUT", "/api/videos/1/progress", {}, std::string(5000, ' '));
  EXPECT_EQ(access_records(),
            (std::vector<std::string>{"GET /health 200", "GET /api/logs/ 404", "POST / 405",
                                      "PUT /api/videos/1/progress 400"}));
}

// A card tells the year, and how far the video was played: a bar while it is under way, a
// mark once it is watched.
TEST_F(AppTest, CardsTellTheYearAndHowFarAVideoWasPlayed) {
  // 2700 of 5400 seconds is half, hence value="50" in the bar below.
  add_videos(1, "Halb", [](library::Video& v) {
    v.year = 1999;
    v.playback_position = 2700;  // of 5400 s
  });
  // The position is close to the end but not at it, so a bar would be drawn if the watched mark
  // did not come first.
  add_videos(1, "Fertig", [](library::Video& v) {
    v.watched = true;
    v.playback_position = 5300;
  });
  add_videos(1, "Neu", [](library::Video&) {});
  start();
  const std::string page = get("/").body;
  // Cuts the one list item around a title out of the page: back from the title to the nearest
  // <li>, then on to the next </li>. Without this, a text that belongs on one card could be found
  // on another and the checks for missing texts would mean nothing.
  auto card = [&](std::string_view title) {
    const auto at = page.find(fmt::format("<span class=\"card-title\">{}</span>", title));
    EXPECT_NE(at, std::string::npos) << title;
    const auto start = page.rfind("<li>", at);
    return page.substr(start, page.find("</li>", at) - start);
  };
  EXPECT_THAT(card("Halb"), HasSubstr(R"(<progress class="card-progress" max="100" value="50")"));
  EXPECT_THAT(card("Halb"), HasSubstr("<span class=\"card-year\">1999</span> · 1920×1080"));
  EXPECT_THAT(card("Halb"), HasSubstr("Angefangen"));
  EXPECT_THAT(card("Fertig"), HasSubstr("✓ Gesehen"));
  EXPECT_THAT(card("Fertig"), Not(HasSubstr("<progress")));
  EXPECT_THAT(card("Fertig"), Not(HasSubstr("Angefangen")));
  EXPECT_THAT(card("Neu"), Not(HasSubstr("<progress")));
  EXPECT_THAT(card("Neu"), Not(HasSubstr("card-year")));
  EXPECT_THAT(card("Neu"), Not(HasSubstr("Gesehen")));
}

// A video catalogued before its preview images are made shows the neutral placeholder on its
// card, and the image once it is made, the next time the page is loaded.
TEST_F(AppTest, ACardShowsThePlaceholderUntilItsImageIsMade) {
  // This is the first row of the test, so its path ends in "-1.mkv"; the lookup below relies on
  // that.
  add_videos(1, "Ohne");
  start();
  auto row = library::scan_row(core::Context::background(), *db_, "/videos/Ohne-1.mkv");
  // Two things can go wrong: the query can fail, or it can succeed and find no row. The message
  // says which.
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  const std::int64_t id = (*row)->id;
  const std::string image = fmt::format(R"(<img src="/thumbnail/{}")", id);
  std::string page = get("/").body;
  EXPECT_THAT(page, HasSubstr(R"(<span class="card-placeholder" aria-hidden="true">▶</span>)"));
  EXPECT_THAT(page, Not(HasSubstr(image)));
  EXPECT_EQ(get(fmt::format("/thumbnail/{}", id)).status, 404);

  // The length is given outright: four signature bytes and the four letters of "jpeg" make 8.
  const std::string jpeg = dir_.write("thumbs/1.jpg", std::string("\xff\xd8\xff\xe0jpeg", 8));
  // Written past the running server, straight into the database, so the next page shows the image
  // only if the row is read again.
  ASSERT_TRUE(library::set_previews(core::Context::background(), *db_, id, jpeg));
  page = get("/").body;
  EXPECT_THAT(page, HasSubstr(image));
  EXPECT_THAT(page, Not(HasSubstr("card-placeholder")));
  const HttpReply served = get(fmt::format("/thumbnail/{}", id));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Type"), "image/jpeg");
}

// One page is asked for in German, then in English with a scan running, on the same server, to
// show that both changes take effect without a restart.
TEST_F(AppTest, LibraryPageInBothLanguages) {
  // The markup in the title must reach the page as text; a title put in as it stands would turn up
  // as a real <b> element.
  add_videos(2, "A <b>bold</b> title", [](library::Video& v) {
    v.thumbnail = "thumb.jpg";
    v.favorite = true;
    // Any progress at all is enough for the "Angefangen" mark, here 12.5 of 5400 seconds.
    v.playback_position = 12.5;
  });
  start();
  auto de = get("/");
  EXPECT_EQ(de.status, 200);
  EXPECT_EQ(de.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(de.body, HasSubstr("<html lang=\"de\">"));
  EXPECT_THAT(de.body, HasSubstr("<title>Bibliothek · Telvaro</title>"));
  EXPECT_THAT(de.body, HasSubstr("Einfach ansehen."));
  // The default duration of 5400 seconds is 90 minutes, shown as 1:30.
  EXPECT_THAT(de.body, HasSubstr("1920×1080 · 1:30 Std."));
  EXPECT_THAT(de.body, HasSubstr("Angefangen"));
  EXPECT_THAT(de.body, HasSubstr("A &lt;b&gt;bold&lt;/b&gt; title"));
  EXPECT_THAT(de.body, Not(HasSubstr("<b>bold")));
  EXPECT_THAT(de.body, HasSubstr("loading=\"lazy\""));
  EXPECT_THAT(de.body, HasSubstr("★"));
  EXPECT_THAT(de.body, Not(HasSubstr("Scan läuft")));

  set_language("en");
  scanning_ = true;
  auto en = get("/");
  EXPECT_THAT(en.body, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(en.body, HasSubstr("<title>Library · Telvaro</title>"));
  EXPECT_THAT(en.body, HasSubstr("Just press play."));
  EXPECT_THAT(en.body, HasSubstr("1:30 hrs"));
  EXPECT_THAT(en.body, HasSubstr("Scan running"));
  EXPECT_THAT(en.body, HasSubstr("2 videos"));

  // Any language other than exactly "en" is German.
  set_language("fr");
  // The settings themselves hold "de" after "fr" was given, so the replacement happens when they
  // are set and not while a page is drawn.
  EXPECT_EQ(app_->config()->language, "de");
  EXPECT_THAT(get("/").body, HasSubstr("Einfach ansehen."));
}

TEST_F(AppTest, FiltersKeepTheirValuesAndSearchIsEscapedInTheForm) {
  add_videos(1, "x");
  start();
  // The search text decodes to a quote, a closing bracket and a script tag. Put unescaped into the
  // value attribute, it would end the attribute and start a script.
  auto r = get("/?q=%22%3E%3Cscript%3E&resolution=1080p&state=favorite");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("value=\"&quot;&gt;&lt;script&gt;\""));
  EXPECT_THAT(r.body, HasSubstr("<option value=\"1080p\" selected>"));
  EXPECT_THAT(r.body, HasSubstr("<option value=\"favorite\" selected>"));
  // Nothing matches, so there is no last page to be sent to; a page number that is too high then
  // gets 200 and not a redirect.
  EXPECT_EQ(get("/?q=nothing&page=7").status, 200);
}

// A page on which nothing is listed says why: nothing matched the search or the filters (and
// how to see everything again), or the library holds no videos yet (and where to add them).
TEST_F(AppTest, AnEmptyPageTellsNoMatchesFromAnEmptyLibrary) {
  // The library must hold something here, or the page would tell of an empty library instead of a
  // search without matches.
  add_videos(2, "x");
  start();
  struct Case {
    std::string target;
    bool no_matches;
  };
  const Case cases[] = {
      {"/?q=xyzzy", true},       {"/?state=watched", true},        {"/?state=favorite&q=x", true},
      {"/?resolution=4k", true}, {"/?collection=favorites", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("Keine Treffer"));
    EXPECT_THAT(r.body, HasSubstr("href=\"/\">Filter zurücksetzen"));
    EXPECT_THAT(r.body, Not(HasSubstr("Noch keine Videos")));
    EXPECT_THAT(r.body, Not(HasSubstr("Bibliothek einrichten")));
  }
  // Empties the library under the running server, so the same address without a filter now has to
  // give the other message.
  ASSERT_TRUE(db_->execute(core::Context::background(), "DELETE FROM videos"));
  auto empty = get("/");
  EXPECT_THAT(empty.body, HasSubstr("Noch keine Videos"));
  EXPECT_THAT(empty.body, HasSubstr("Bibliothek einrichten"));
  EXPECT_THAT(empty.body, Not(HasSubstr("Keine Treffer")));
}

// The rows to go on with head the library as it opens; a search, a filter, a collection or a
// later page shows the listing alone, and nothing played shows no row at all.
TEST_F(AppTest, RowsToGoOnWithOnlyOnTheUnfilteredFirstPage) {
  // A page holds 60 videos, so 61 are needed for /?page=2 to exist.
  add_videos(61, "x");
  start();
  EXPECT_THAT(get("/").body, Not(HasSubstr("shelf-continue")));
  // The row needs a video that was begun but not watched; this one has both a position and a time
  // of last play.
  add_videos(1, "Begun film", [](library::Video& v) {
    v.playback_position = 30;
    v.last_played = 100;
  });
  struct Case {
    std::string target;
    bool rows;
  };
  // Sorting is not a filter, and parameters with empty values, as an untouched form sends them,
  // count as none. Each of the other addresses narrows the listing or leaves the first page.
  for (const auto& c : std::initializer_list<Case>{{"/", true},
                                                   {"/?sort=name", true},
                                                   {"/?q=&resolution=&state=", true},
                                                   {"/?page=2", false},
                                                   {"/?q=Begun", false},
                                                   {"/?state=unwatched", false},
                                                   {"/?collection=continue", false}}) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    // One comparison serves both kinds of case: the heading must be there exactly when rows is
    // true.
    EXPECT_EQ(r.body.find("<h2 id=\"shelf-continue\">Weiterschauen</h2>") != std::string::npos,
              c.rows)
        << c.target;
    EXPECT_THAT(r.body, Not(HasSubstr("shelf-next-up"))) << c.target;  // no series played
  }
}

// 61 matches for "x" make two pages, and the five others show that the count follows the search
// and not the whole library.
TEST_F(AppTest, PagingLinksAndRedirectPastTheLastPage) {
  add_videos(61, "x");
  add_videos(5, "other");
  start();
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::vector<std::string> present, absent;
  };
  // A number past the end leads by 303 to the last page, with every other parameter kept, even a
  // repeated q. This holds for 99999999999 too, which does not fit into 32 bits. Zero, negative
  // numbers and text show page 1 without a redirect. Links in the page carry &amp; because they
  // stand in HTML attributes.
  const Case cases[] = {
      {"/?q=x&page=9", 303, "/?page=2&q=x", {}, {}},
      {"/?page=9&q=x&q=y", 303, "/?page=2&q=x&q=y", {}, {}},
      {"/?q=x",
       200,
       "",
       {"Seite 1 von 2", "href=\"/?page=2&amp;q=x\"", "61 Videos"},
       {"rel=\"prev\""}},
      {"/?q=x&page=2", 200, "", {"Seite 2 von 2", "href=\"/?page=1&amp;q=x\""}, {"rel=\"next\""}},
      {"/?q=x&page=0", 200, "", {"Seite 1 von 2"}, {}},
      {"/?q=x&page=-3", 200, "", {"Seite 1 von 2"}, {}},
      {"/?q=x&page=abc", 200, "", {"Seite 1 von 2"}, {}},
      {"/?q=x&page=99999999999", 303, "/?page=2&q=x", {}, {}},
      {"/?q=other", 200, "", {"5 Videos"}, {"Pagination"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // A page that is shown directly has no Location header, which reads as an empty string.
    EXPECT_EQ(r.header("Location"), c.location);
    for (const auto& s : c.present) EXPECT_THAT(r.body, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(r.body, Not(HasSubstr(s)));
  }
}

// The boundary next to the 61 videos of the paging test: 60 fill one page exactly, and a second
// one must not be offered.
TEST_F(AppTest, ExactlyOnePageHasNoPaginationBar) {
  add_videos(60, "x");
  start();
  auto r = get("/");
  EXPECT_THAT(r.body, HasSubstr("60 Videos"));
  EXPECT_THAT(r.body, Not(HasSubstr("Pagination")));
}

// The names and descriptions of the built-in collections follow the interface language, while the
// favorites link filters the library by a fixed key.
TEST_F(AppTest, CollectionsPageInTheInterfaceLanguage) {
  add_videos(2, "fav", [](library::Video& v) { v.favorite = true; });
  start();
  auto de = get("/collections");
  EXPECT_EQ(de.status, 200);
  EXPECT_THAT(de.body, HasSubstr("<title>Smart Collections · Telvaro</title>"));
  EXPECT_THAT(de.body, HasSubstr("/static/collections.css"));
  EXPECT_THAT(de.body, HasSubstr("href=\"/?collection=favorites\""));
  EXPECT_THAT(de.body, HasSubstr("Weiterschauen"));
  EXPECT_THAT(de.body, HasSubstr("Deine markierten Favoriten"));
  set_language("en");
  auto en = get("/collections");
  EXPECT_THAT(en.body, HasSubstr("Continue watching"));
  EXPECT_THAT(en.body, HasSubstr("Your marked favorites"));
}

// The parameters come out sorted by name, so page stands after collection but before q. All
// earlier page values are dropped and one is written, as the case with page=1 and page=4 shows.
// The plus sign in "a+b" stays as it is.
TEST(PageURL, KeepsEveryOtherParameter) {
  EXPECT_EQ(page_url("", 2), "/?page=2");
  EXPECT_EQ(page_url("q=x&page=9", 2), "/?page=2&q=x");
  EXPECT_EQ(page_url("collection=continue&page=2", 3), "/?collection=continue&page=3");
  EXPECT_EQ(page_url("collection=continue&page=2", 1), "/?collection=continue&page=1");
  EXPECT_EQ(page_url("q=a+b&page=1&page=4", 5), "/?page=5&q=a+b");
}

TEST(Templates, ASyntaxErrorStopsTheApplicationFromBeingBuilt) {
  // A copy of the real set with only home.html replaced, so that this template alone can be what
  // stops the build.
  std::vector<EmbeddedFile> files(embedded_files().begin(), embedded_files().end());
  for (auto& f : files) {
    if (f.name == "templates/home.html") f.data = "{{> head}}{{#Videos}}never closed{{> foot}}";
  }
  telvaro::testing::TempDir dir;
  auto db = database::open(dir.file("library.db"));
  ASSERT_TRUE(db) << db.error().message();
  library::Service lib(**db);
  Deps deps{.lib = lib};
  deps.files = files;
  auto app = make_app(std::move(deps));
  ASSERT_FALSE(app);
  // The message names the template without its folder, followed by the parser's own words, so that
  // a broken file can be found from the log.
  EXPECT_THAT(app.error().message(), HasSubstr("template home.html: Unclosed section"));
}

// Four threads draw the same parsed template from the same data, 50 times each. If drawing changed
// anything shared, some of the 200 results would be mixed up or cut short.
TEST(Templates, ThreadsRenderingOnePageAtOnceEachGetTheWholePage) {
  std::vector<EmbeddedFile> files = {
      {"templates/list.html", "<ul>{{#Items}}<li>{{Name}}</li>{{/Items}}</ul>{{Tail}}"}};
  auto set = Templates::parse(files);
  ASSERT_TRUE(set);
  mustache::data items(mustache::data::type::list);
  // The expected text is built next to the data, item by item, so it does not depend on the
  // template code being tested.
  std::string want = "<ul>";
  for (int i = 0; i < 200; ++i) {
    mustache::data item;
    item.set("Name", std::to_string(i));
    items.push_back(item);
    want += "<li>" + std::to_string(i) + "</li>";
  }
  want += "</ul>end";
  mustache::data view;
  view.set("Items", items);
  view.set("Tail", "end");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string out;
        // A failed render and a wrong text count alike. The threads only raise an atomic counter,
        // and the check is made once after they have ended.
        if (!(*set)->render("list.html", view, out) || out != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Asks the router directly, without a server, since only the change to the request matters.
TEST(Middleware, RealClientAddressFromProxyHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // When several headers are present, True-Client-IP goes before X-Real-IP and that before
  // X-Forwarded-For, of which the first entry counts. A value that is no address is ignored, and
  // the connection's own address stays, port included.
  const Case cases[] = {
      {{}, "10.0.0.1:5000"},
      {{{"X-Forwarded-For", "203.0.113.9, 10.0.0.2"}}, "203.0.113.9"},
      {{{"X-Real-IP", "2001:db8::1"}, {"X-Forwarded-For", "203.0.113.9"}}, "2001:db8::1"},
      {{{"True-Client-IP", "198.51.100.4"}, {"X-Real-IP", "203.0.113.1"}}, "198.51.100.4"},
      {{{"X-Real-IP", "not an address"}}, "10.0.0.1:5000"},
  };
  http::Router router;
  router.use(request_id());
  router.use(real_ip());
  // The handler sends back what the middleware made of the request, address and id parted by a
  // bar, so both can be read from the body.
  router.handle("GET", "/", [](http::Request& r) {
    http::Response res;
    res.body = r.remote_addr + "|" + r.request_id;
    return res;
  });
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.path = "/";
    r.remote_addr = "10.0.0.1:5000";
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    auto body = router.serve(r).body;
    EXPECT_EQ(body.substr(0, body.find('|')), c.want);
    EXPECT_THAT(body.substr(body.find('|') + 1), ::testing::MatchesRegex(".+/.+-[0-9]{6}"));
  }
  // An id that the client brings along is kept as it is instead of a new one being made.
  http::Request given;
  given.method = "GET";
  given.path = "/";
  given.headers.add("X-Request-Id", "abc");
  EXPECT_THAT(router.serve(given).body, ::testing::EndsWith("|abc"));
}

// An exception from a handler ends as an empty 500 answer and a line on standard error.
TEST(Middleware, AnAbortingHandlerGets500AndNoAccessRecord) {
  http::Router router;
  int logged = 0;
  // Added first, so it is the outermost layer and catches what passes through the layers after it.
  router.use(recoverer());
  router.use([&](http::Request& r, const http::HandlerFn& next) {
    auto res = next(r);
    // Stands for an access log that writes after the handler is done. The exception leaves through
    // next(r), so this line is not reached and the count stays 0.
    ++logged;
    return res;
  });
  router.handle("GET", "/boom",
                [](http::Request&) -> http::Response { throw std::runtime_error("boom"); });
  http::Request r;
  r.method = "GET";
  r.path = "/boom";
  ::testing::internal::CaptureStderr();
  auto res = router.serve(r);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(logged, 0);
  EXPECT_THAT(err, HasSubstr("panic: boom"));
}

}  // namespace
}  // namespace telvaro::web
