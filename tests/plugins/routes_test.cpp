// The plugin routes through the whole web application on a loopback port, with a fake TMDB.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "database/database.hpp"
#include "library/library.hpp"
#include "plugins/plugins.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/plugin_routes.hpp"
#include "web/server_task.hpp"

namespace telvaro::web {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::FakeReply;
using telvaro::testing::FakeRequest;
using telvaro::testing::HttpClient;
using telvaro::testing::HttpReply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests search replies and the log for this text, so it has to be one that cannot turn up
// there by chance.
constexpr std::string_view kToken = "tmdb-secret-0815";

// Every line the logger writes.
class LineSink final : public logging::Sink {
 public:
  core::Result<void> write(std::string_view line) override {
    // The server logs from its own threads while the test thread waits for a reply or reads
    // text(), so both sides take the lock.
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string text() const {
    // The copy is made under the lock, so the caller can search it while the server goes on
    // logging.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Builds a real database, library, plugin service and app for each test and serves them on a
// loopback port. The online plugin's base addresses point to fake_, so a lookup runs from
// request() through the server and the plugin service to the fake and back. Tests then compare the
// reply with what the database, the settings, the log and the fake have seen.
class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order follows the references: the library needs the database, the plugin service needs
    // both, and the app needs all of them before the server starts.
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    plugins_ = std::make_unique<plugins::Service>(*db_, *lib_, client_);
    store_ = std::make_shared<logging::Store>(1000);
    auto text = std::make_shared<logging::TextHandler>(sink_, logging::Level::debug);
    Deps deps{.lib = *lib_};
    deps.plugins = plugins_.get();
    // The German sentence that the search test expects for a missing token depends on this.
    deps.config.language = "de";
    deps.config_path = dir_.file("config.toml");
    deps.log = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
    deps.logs = store_;
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // Port 0 lets the system pick a free port, so test runs side by side don't collide;
    // task_->port() tells which one it was.
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"},
                                         logging::Logger(), root_);
    ASSERT_TRUE(task_->wait_listening());
    // Saved through the service because post_form() never sends these keys. Lookups after a
    // post_form() still reach fake_, which relies on the settings route leaving keys outside its
    // form as they are.
    ASSERT_TRUE(plugins_->save_settings(ctx_, plugins::kOnlineMetadata,
                                        {{"tmdb_api_base", fake_.base()},
                                         {"anidb_api_base", fake_.base()},
                                         {"anidb_image_base", fake_.base()}}));
  }

  void TearDown() override {
    // A failed assertion in SetUp() skips the test body but not TearDown(), so task_ may still be
    // null here.
    if (task_) task_->shutdown(2s);
  }

  HttpReply request(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string_view body = {}) {
    // A new connection for each request, so one that is closed or left hanging has no effect on
    // the next.
    HttpClient client(task_->port());
    auto reply = client.request(method, target, std::move(headers), body);
    // The ASSERT macros need a void function. This one records the failure and returns a default
    // reply, so the caller goes on without touching an empty result.
    EXPECT_TRUE(reply) << method << " " << target;
    return reply ? *reply : HttpReply{};
  }

  // Writes the multipart body by hand. Values go in unescaped, so they must not contain the
  // boundary line. With no fields the body is just the closing "--XyZ--", which the route takes as
  // a form with everything missing.
  HttpReply post_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
      body +=
          "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--XyZ--\r\n";
    return request("POST", "/api/plugins/online/settings",
                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  }

  // Reads past the web layer, so a test can see the stored token, which the plugin list doesn't
  // show.
  std::string setting(std::string_view key) {
    return plugins_->setting(ctx_, plugins::kOnlineMetadata, key);
  }

  std::string column(std::int64_t id, std::string_view name) {
    // A column name cannot be bound as a parameter, so it is pasted into the SQL: pass fixed names
    // only. The result stays "" when there is no such row, which looks the same as an empty
    // column.
    std::string out;
    (void)db_->query_one(ctx_, "SELECT " + std::string(name) + " FROM videos WHERE id=?", {id},
                         [&](const database::Row& row) { out = row.text(0); });
    return out;
  }

  std::int64_t add_video() {
    // Tags, poster and external_ids are filled in beforehand so that a test can tell which of them
    // an apply keeps and which it replaces. The returned 1 holds for the first row of an empty
    // table, so call this once per test and before other inserts.
    EXPECT_TRUE(db_->execute(ctx_,
                             "INSERT INTO videos(path,filename,title,size,modified_at,added_at,"
                             "tags,poster,external_ids) VALUES('/v/a.mkv','a.mkv','Alt',1,1,1,"
                             "'eigene','/p/a.jpg','{\"anidb\":12}')"));
    return 1;
  }

  // Members are destroyed in reverse order, so this order counts: task_ goes before the app_ it
  // serves, app_ before the services it uses, those before db_, and the folder with the database
  // file last.
  telvaro::testing::TempDir dir_;
  core::Context ctx_ = core::Context::background();
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  plugins::HttpClient client_;
  std::unique_ptr<plugins::Service> plugins_;
  std::shared_ptr<logging::Store> store_;
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
  // One server plays both AniDB and TMDB and tells them apart by the path. The handler captures
  // nothing and answers from the target alone, so the order of requests doesn't matter. A target
  // that no branch matches gets the TMDB hits at the end.
  telvaro::testing::FakeHttpServer fake_{[](const FakeRequest& req) {
    // AniDB: a record whose picture is named by the AID (1 → 1.jpg, 2 → 2.gif, ...), images.
    if (req.target.starts_with("/httpapi")) {
      // Takes what follows the last '=', so the AID has to be the last query parameter.
      const std::string aid = req.target.substr(req.target.rfind('=') + 1);
      // The error comes as a document in the body, so the plugin has to recognise it there; the
      // lookup test expects its text in the answer.
      if (aid == "404") return FakeReply{.body = "<error>No such anime</error>", .gzip = true};
      // AID 3 gets an empty picture element, which is a valid record without a cover. AID 2 gets a
      // name that is refused before any image is fetched.
      const std::string picture = aid == "2" ? "2.gif" : aid == "3" ? "" : aid + ".jpg";
      // The &amp; has to arrive decoded: the apply test expects "Text & mehr" in the description.
      return FakeReply{.body = "<anime id=\"" + aid + "\"><titles><title type=\"main\">Anime " +
                               aid + "</title></titles><description>Text &amp; mehr</description>" +
                               "<picture>" + picture + "</picture></anime>",
                       .gzip = true};
    }
    if (req.target.starts_with("/images/main/")) {
      // The name is a good one, so the lookup gets past the name check and fails on the content
      // type.
      if (req.target == "/images/main/5.jpg") {
        return FakeReply{.headers = {{"Content-Type", "text/html"}}, .body = "<html>"};
      }
      return FakeReply{.headers = {{"Content-Type", "image/jpeg"}}, .body = "\xFF\xD8\xFF JPEG"};
    }
    // Gets no answer, so the lookup stays open until the server side gives it up.
    if (req.target.find("query=haengt") != std::string::npos) return FakeReply{.stall = true};
    if (req.target.find("query=leer") != std::string::npos) {
      return FakeReply{.body = R"({"results":[]})"};
    }
    // A series carries its title in "name", a film in "title"; the search has to return both as
    // "title". The third hit is a person and has to be dropped.
    return FakeReply{.body = R"({"results":[{"id":1396,"media_type":"tv","name":"Breaking Bad",
      "overview":"Chemie"},{"id":603,"media_type":"movie","title":"Matrix"},
      {"id":1,"media_type":"person","name":"Jemand"}]})"};
  }};
};

TEST_F(PluginRoutesTest, ListsThePluginsAsJson) {
  auto before = request("GET", "/api/plugins");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.header("Content-Type"), "application/json");
  // SetUp() has already saved the three base addresses, and the plugin still counts as not
  // configured; the token below is what changes that.
  EXPECT_THAT(before.body, HasSubstr(R"({"ID":"online-metadata","Name":"AniDB / TMDB",)"
                                     R"("Description":"Online-Metadaten mit dauerhaftem lokalem )"
                                     R"(Cache","Enabled":true,"Configured":false})"));
  EXPECT_THAT(before.body, HasSubstr(R"({"ID":"media-diagnostics","Name":"Medienprüfung",)"));
  EXPECT_TRUE(before.body.ends_with("}]\n"));
  ASSERT_EQ(post_form({{"tmdb_token", std::string(kToken)}}).status, 204);
  auto after = request("GET", "/api/plugins");
  EXPECT_THAT(after.body, HasSubstr(R"(Cache","Enabled":true,"Configured":true})"));
  EXPECT_THAT(after.body, Not(HasSubstr(kToken)));
}

TEST_F(PluginRoutesTest, SavingTheSettingsKeepsTheTokenUnlessANewOneIsGiven) {
  // The blanks around the token and the client name have to be trimmed before they are stored.
  auto saved = post_form({{"tmdb_token", "  " + std::string(kToken) + " "},
                          {"anidb_client", " telvaro "},
                          {"anidb_clientver", "3"}});
  EXPECT_EQ(saved.status, 204);
  EXPECT_EQ(saved.body, "");
  EXPECT_EQ(setting("tmdb_token"), kToken);
  EXPECT_EQ(setting("anidb_client"), "telvaro");
  EXPECT_EQ(setting("anidb_clientver"), "3");

  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token, client, version;
  };
  // The cases run on the same settings, one after the other, so their order matters: the third
  // clears the "neu" and "4" left by the second, and the one that replaces the token must come
  // last because the others expect kToken.
  for (const auto& c : std::vector<Case>{
           {{{"tmdb_token", ""}, {"anidb_client", "neu"}, {"anidb_clientver", "4"}},
            std::string(kToken),
            "neu",
            "4"},
           {{{"tmdb_token", " \t "}, {"anidb_client", "neu"}, {"anidb_clientver", "4"}},
            std::string(kToken),
            "neu",
            "4"},
           // Missing fields count as empty: the AniDB settings are cleared, the token stays.
           {{}, std::string(kToken), "", ""},
           {{{"tmdb_token", "anders"}}, "anders", "", ""},
       }) {
    EXPECT_EQ(post_form(c.fields).status, 204);
    EXPECT_EQ(setting("tmdb_token"), c.token);
    EXPECT_EQ(setting("anidb_client"), c.client);
    EXPECT_EQ(setting("anidb_clientver"), c.version);
  }

  // A value missing from the body is taken from the query.
  EXPECT_EQ(request("POST", "/api/plugins/online/settings?anidb_client=aus-der-url",
                    {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "--XyZ--\r\n")
                .status,
            204);
  EXPECT_EQ(setting("anidb_client"), "aus-der-url");
}

TEST_F(PluginRoutesTest, SettingsThatAreNotAMultipartFormAreRefused) {
  // The fields themselves are fine, so the content type alone causes the refusal.
  auto form = request("POST", "/api/plugins/online/settings",
                      {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "tmdb_token=x&anidb_client=y&anidb_clientver=1");
  EXPECT_EQ(form.status, 400);
  EXPECT_EQ(form.body, "request Content-Type isn't multipart/form-data\n");
  // The boundary opens a part whose headers never end.
  auto broken = request("POST", "/api/plugins/online/settings",
                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "--XyZ\r\nkaputt");
  EXPECT_EQ(broken.status, 400);
  // Neither refused request may have stored anything.
  EXPECT_EQ(setting("anidb_client"), "");
}

TEST_F(PluginRoutesTest, SearchAnswersTheKeptHitsAndFailuresAsText) {
  ASSERT_EQ(post_form({{"tmdb_token", std::string(kToken)}}).status, 204);
  // Of a repeated q the first one counts. Its "+" is read as a blank and written as "+" again in
  // the request to TMDB checked below.
  auto found = request("GET", "/api/plugins/tmdb/search?q=Breaking+Bad&q=anderes");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.header("Content-Type"), "application/json");
  // Fields that TMDB left out come back as empty strings rather than being missing, and the person
  // with id 1 is gone.
  EXPECT_EQ(found.body,
            R"([{"id":1396,"title":"Breaking Bad","original_title":"","overview":"Chemie",)"
            R"("release_date":"","poster_path":"","media_type":"tv"},{"id":603,"title":"Matrix",)"
            R"("original_title":"","overview":"","release_date":"","poster_path":"",)"
            R"("media_type":"movie"}])"
            "\n");
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].target, "/3/search/multi?language=de-DE&query=Breaking+Bad");

  auto empty = request("GET", "/api/plugins/tmdb/search?q=leer");
  EXPECT_EQ(empty.status, 200);
  // No hits give an empty array, not null.
  EXPECT_EQ(empty.body, "[]\n");

  // "+%20" decodes to two blanks, which count as an empty query just like a missing q.
  for (std::string_view target : {"/api/plugins/tmdb/search", "/api/plugins/tmdb/search?q=+%20"}) {
    auto blank = request("GET", target);
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.body, "empty query\n");
  }
  // Deleted in the database because the settings form cannot do it: an empty token there keeps the
  // old one.
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM plugin_settings WHERE key='tmdb_token'"));
  auto unconfigured = request("GET", "/api/plugins/tmdb/search?q=neu");
  EXPECT_EQ(unconfigured.status, 400);
  // In the interface's language, German here.
  EXPECT_EQ(unconfigured.body,
            "TMDB ist noch nicht konfiguriert. Unter Einstellungen > Plugins bitte den TMDB Read "
            "Access Token eintragen\n");
  // "Breaking Bad" and "leer" make two; the blank and the unconfigured searches never reached
  // TMDB.
  EXPECT_EQ(fake_.request_count(), 2u);

  // The token went out in the Authorization header and nowhere else.
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer " + std::string(kToken));
  // Shows that the search was logged at all; without it, the check for the token would also pass
  // on an empty log.
  EXPECT_THAT(sink_->text(), HasSubstr("path=/api/plugins/tmdb/search"));
  EXPECT_THAT(sink_->text(), Not(HasSubstr(kToken)));
}

TEST_F(PluginRoutesTest, ASearchStopsWhenTheBrowserLeaves) {
  ASSERT_EQ(post_form({{"tmdb_token", std::string(kToken)}}).status, 204);
  {
    HttpClient browser(task_->port());
    // Sent without reading a reply. The loop below waits until the lookup has reached the fake,
    // since leaving earlier would not test the stop of a running lookup.
    browser.send_raw("GET /api/plugins/tmdb/search?q=haengt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    while (fake_.request_count() == 0) std::this_thread::sleep_for(10ms);
  }  // the connection closes with no answer read
  // The lookup is given up long before its 30-second limit, and nothing is cached.
  EXPECT_TRUE(fake_.wait_abandoned(1, 10));
  // Starts at -1 so that a query that delivers no row is not taken for an empty cache.
  std::int64_t cached = -1;
  ASSERT_TRUE(db_->query_one(ctx_, "SELECT count(*) FROM plugin_cache", {},
                             [&](const database::Row& row) { cached = row.int64(0); }));
  EXPECT_EQ(cached, 0);
  // The server goes on serving.
  EXPECT_EQ(request("GET", "/api/plugins/tmdb/search?q=leer").status, 200);
}

// Online lookups wait on a queue of their own: while TMDB answers nothing, the lookups that
// fill the queue hang and every page and the API still answer; one lookup more is turned away
// at once with a sentence, and once the browsers leave, lookups are served again.
TEST_F(PluginRoutesTest, HangingLookupsLeaveThePagesTheirWorkers) {
  ASSERT_EQ(post_form({{"tmdb_token", std::string(kToken)}}).status, 204);
  const std::string hanging =
      "GET /api/plugins/tmdb/search?q=haengt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Owns the connections: a lookup hangs as long as its client is in here. Holding pointers keeps
  // the address returned by ask() valid when the vector grows.
  std::vector<std::unique_ptr<HttpClient>> browsers;
  auto ask = [&](const std::string& what) {
    browsers.push_back(std::make_unique<HttpClient>(task_->port()));
    browsers.back()->send_raw(what);
    return browsers.back().get();
  };
  // Twice as many as the server has workers; the first four reach TMDB.
  for (int i = 0; i < 8; ++i) ask(hanging);
  // Four lookups now hang at the fake and the other four can get no further, so the pages below
  // are asked for under full load.
  ASSERT_TRUE(telvaro::testing::wait_until([&] { return fake_.request_count() == 4; }));
  for (std::string_view page : {"/", "/collections", "/settings", "/api/plugins"}) {
    auto r = request("GET", page);
    EXPECT_EQ(r.status, 200) << page;
  }
  // The queue is full once the server has counted the last of the eight; until then a lookup
  // more waits in it, too (and gets its answer below, or none).
  std::optional<HttpReply> busy;
  // Each try opens another connection and waits half a second. A lookup that still found a place
  // gets no answer in that time and stays in browsers; the first one turned away brings the reply
  // and ends the loop.
  ASSERT_TRUE(telvaro::testing::wait_until([&] {
    busy = ask("GET /api/plugins/tmdb/search?q=noch+eine HTTP/1.1\r\nHost: localhost\r\n\r\n")
               ->read_reply(false, 500ms);
    return busy.has_value();
  }));
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy->body, std::string(kLookupsBusyText) + "\n");
  // An AniDB lookup shares the queue.
  auto anidb = request("GET", "/api/plugins/anidb/7");
  EXPECT_EQ(anidb.status, 503);
  EXPECT_EQ(fake_.request_count(), 4u);
  EXPECT_THAT(sink_->text(), HasSubstr("path=/api/plugins/tmdb/search status=503"));

  browsers.clear();  // the browsers leave: their lookups stop, their places are given back
  ASSERT_TRUE(fake_.wait_abandoned(4, 10));
  // The places come back a moment after the connections close, so a few 503 answers are allowed
  // before the first 200.
  ASSERT_TRUE(telvaro::testing::wait_until(
      [&] { return request("GET", "/api/plugins/tmdb/search?q=leer").status == 200; }));
}

TEST_F(PluginRoutesTest, ApplyStoresTheHitAndRefusesBrokenBodies) {
  // The id is 1, which the JSON bodies below have written into them.
  const std::int64_t id = add_video();
  auto apply = [&](std::string_view body) {
    return request("POST", "/api/plugins/tmdb/apply", {{"Content-Type", "application/json"}}, body);
  };
  // Unknown fields at both levels are ignored, and so is the text after the end of the JSON value.
  auto done = apply(
      R"({"video_id":1,"extra":true,"result":{"id":1396,"title":"Breaking Bad",)"
      R"("overview":"Chemie","media_type":"tv","release_date":"2008","unknown":[1]}} trailing)");
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(column(id, "title"), "Breaking Bad");
  EXPECT_EQ(column(id, "description"), "Chemie");
  // The old {"anidb":12} is replaced, not merged, while tags and poster below keep their values.
  EXPECT_EQ(column(id, "external_ids"), R"({"tmdb":1396,"type":"tv"})");
  EXPECT_EQ(column(id, "tags"), "eigene");
  EXPECT_EQ(column(id, "poster"), "/p/a.jpg");

  // In turn: no body, a cut-off one, an array instead of an object, and then a wrong type for
  // video_id, for the hit's id and for the hit itself.
  for (std::string_view bad :
       {"", "{", "[1]", R"({"video_id":"1","result":{}})", R"({"video_id":1,"result":{"id":"x"}})",
        R"({"video_id":1,"result":"Matrix"})"}) {
    auto refused = apply(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_FALSE(refused.body.empty()) << bad;
  }
  EXPECT_EQ(column(id, "title"), "Breaking Bad");

  // No such video: 204 and nothing changed.
  EXPECT_EQ(apply(R"({"video_id":99,"result":{"id":1,"title":"X","media_type":"movie"}})").status,
            204);
  EXPECT_EQ(column(id, "title"), "Breaking Bad");
}

// A video in the test's folder.
std::int64_t add_video_at(const core::Context& ctx, database::Database& db,
                          const std::string& path) {
  // Adds just the row; no video file is created. The title stays empty, which the lookup test
  // relies on.
  library::Video v;
  v.path = path;
  // For "/tmp/x/film.mkv" this gives "film.mkv". Without a slash rfind() returns npos, and npos +
  // 1 wraps to 0, so the whole path is taken.
  v.filename = path.substr(path.rfind('/') + 1);
  // A known poster, so that a test can see whether a cover has replaced it.
  v.poster = "/p/alt.jpg";
  auto id = library::insert_video(ctx, db, v);
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : 0;
}

TEST_F(PluginRoutesTest, AniDBLookupSavesTheCoverOnlyForTheDetailPageThatAsked) {
  ASSERT_EQ(post_form({{"anidb_client", "telvaro"}, {"anidb_clientver", "1"}}).status, 204);
  const std::int64_t id = add_video_at(ctx_, *db_, dir_.file("Folge 1.mkv"));
  // The cover lies beside the video: the name without ".mkv", plus ".anidb-cover.jpg".
  const std::string cover = dir_.file("Folge 1.anidb-cover.jpg");
  struct Case {
    std::string referer;  // "" = none
    bool saves;
  };
  // The test client names the server "127.0.0.1:<port>" in its Host header.
  const std::string host = "http://127.0.0.1:" + std::to_string(task_->port());
  const std::string own = host + "/video/" + std::to_string(id);
  const Case cases[] = {
      {"", false},
      {host + "/settings", false},
      {"http://andere:" + std::to_string(task_->port()) + "/video/" + std::to_string(id), false},
      {"http://127.0.0.1/video/" + std::to_string(id), false},
      {host + "/video/abc", false},
      {host + "/video/" + std::to_string(id) + "/x", false},
      {"kaputt://[/video/" + std::to_string(id), false},
      {"/video/" + std::to_string(id) + "/", true},
      {own, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer);
    // File and poster are both put back before each case; otherwise a cover saved by one case
    // would make the next look as if it had saved one too, and would keep the image from being
    // fetched again.
    std::filesystem::remove(cover);
    ASSERT_TRUE(lib_->set_poster(ctx_, id, "/p/alt.jpg"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    auto found = request("GET", "/api/plugins/anidb/1", headers);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.header("Content-Type"), "application/json");
    EXPECT_THAT(found.body, StartsWith(R"({"id":1,"restricted":false,"title":"Anime 1",)"));
    EXPECT_EQ(std::filesystem::exists(cover), c.saves);
    EXPECT_EQ(column(id, "poster"), c.saves ? cover : "/p/alt.jpg");
  }
  // The record came from AniDB once; the images as often as a cover was missing.
  EXPECT_EQ(fake_.request_count(), 3u);
  // A lookup may save the cover, but it leaves the title to the apply route.
  EXPECT_EQ(column(id, "title"), "");

  // A record without a picture saves nothing; one with a bad picture name answers 502.
  auto none = request("GET", "/api/plugins/anidb/3", {{"Referer", own}});
  EXPECT_EQ(none.status, 200);
  auto gif = request("GET", "/api/plugins/anidb/2", {{"Referer", own}});
  EXPECT_EQ(gif.status, 502);
  EXPECT_EQ(gif.body,
            "AniDB-Daten wurden geladen, aber das Cover konnte nicht gespeichert werden: AniDB "
            "lieferte keinen gültigen Bildnamen\n");
  // The last case above left its cover here. It has to go so that the lookup fetches the image,
  // and so that the check below proves nothing was written.
  std::filesystem::remove(cover);
  auto html = request("GET", "/api/plugins/anidb/5", {{"Referer", "/video/" + std::to_string(id)}});
  EXPECT_EQ(html.status, 502);
  EXPECT_THAT(html.body, HasSubstr("AniDB-Cover hat ungültigen Inhaltstyp text/html"));
  EXPECT_FALSE(std::filesystem::exists(cover));
  EXPECT_EQ(column(id, "poster"), cover);  // from the lookups before

  // "99999999999" is all digits but does not fit in 32 bits; "%20" decodes to a blank.
  for (std::string_view bad : {"x", "1.5", "99999999999", "%20"}) {
    auto refused = request("GET", "/api/plugins/anidb/" + std::string(bad));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "invalid AID\n") << bad;
  }
  auto missing = request("GET", "/api/plugins/anidb/404");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "AniDB: No such anime\n");
}

TEST_F(PluginRoutesTest, AniDBApplyStoresTheRecordAndWritesTheNfoFile) {
  ASSERT_EQ(post_form({{"anidb_client", "telvaro"}, {"anidb_clientver", "1"}}).status, 204);
  const std::int64_t id = add_video_at(ctx_, *db_, dir_.file("serie.mkv"));
  auto found = request("GET", "/api/plugins/anidb/7");
  ASSERT_EQ(found.status, 200);
  // Drops the newline that ends the reply, so the record can be put into the apply body and
  // compared with the stored anidb_json character for character.
  std::string record = found.body.substr(0, found.body.size() - 1);
  auto apply = [&](std::string_view body) {
    return request("POST", "/api/plugins/anidb/apply", {{"Content-Type", "application/json"}},
                   body);
  };
  auto done = apply(R"({"video_id":)" + std::to_string(id) + R"(,"result":)" + record + "}");
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(column(id, "title"), "Anime 7");
  EXPECT_EQ(column(id, "description"), "Text & mehr");
  EXPECT_EQ(column(id, "external_ids"), R"({"anidb":7})");
  EXPECT_EQ(column(id, "anidb_json"), record);
  // The NFO file takes the video's name and folder, serie.mkv giving serie.nfo. The video itself
  // need not exist.
  EXPECT_THAT(telvaro::testing::read_file(dir_.file("serie.nfo")),
              HasSubstr("<uniqueid type=\"anidb\">7</uniqueid>"));

  // The last two have the right shape but a wrong type: a string for the id and for restricted.
  for (std::string_view bad : {"", "{", R"({"video_id":1,"result":{"id":"7"}})",
                               R"({"video_id":1,"result":{"restricted":"nein"}})"}) {
    auto refused = apply(bad);
    EXPECT_EQ(refused.status, 400) << bad;
  }
  // A body past what a record may hold is refused before it is built: too long, too many
  // values, nested too deeply (a deep value once went through a recursive copy).
  std::string titles = R"({"video_id":1,"result":{"id":7,"titles":[)";
  // 120,000 empty objects pass the limit of 100,100 values in about 360 KB, far less than the 4
  // MiB title in the first case, so the count is what refuses this body and not its length.
  for (int i = 0; i < 120'000; ++i) titles += "{},";
  const struct {
    std::string body;
    int status;
    // Empty means the text is not compared, just the status.
    std::string text;
  } refused_bodies[] = {
      {R"({"video_id":1,"result":{"id":7,"title":")" + std::string(4 << 20, 't') + "\"}}", 413, ""},
      {titles + "{}]}}", 400, "json: more than 100100 values\n"},
      {R"({"video_id":1,"result":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       400, "json: nested deeper than 64 levels\n"},
  };
  for (const auto& c : refused_bodies) {
    auto refused = apply(c.body);
    EXPECT_EQ(refused.status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(refused.body, c.text);
    }
  }
  // None of the refused bodies may have touched the stored record.
  EXPECT_EQ(column(id, "anidb_json"), record);

  // No such video: the NFO file cannot be written.
  auto unknown = apply(R"({"video_id":999,"result":{"id":7}})");
  // Unlike the TMDB apply, which answers 204 for an unknown video, this route reports the failure.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "sql: no rows in result set\n");
}

TEST_F(PluginRoutesTest, NfoRoutesReadWriteAndWriteAll) {
  // With no videos yet, writing all is a success that counts 0.
  auto none = request("POST", "/api/plugins/nfo/write-all");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.header("Content-Type"), "application/json");
  EXPECT_EQ(none.body, "{\"written\":0}\n");

  const std::int64_t id = add_video_at(ctx_, *db_, dir_.file("film.mkv"));
  // The line break in the description has to reach the NFO file as &#xA;, as checked below.
  ASSERT_TRUE(lib_->update_metadata(ctx_, id, "Film", "Zwei\nZeilen", "a, b"));
  auto written = request("POST", "/api/plugins/nfo/" + std::to_string(id) + "/write");
  EXPECT_EQ(written.status, 204);
  EXPECT_THAT(telvaro::testing::read_file(dir_.file("film.nfo")),
              HasSubstr("<plot>Zwei&#xA;Zeilen</plot>"));
  // Changes the row after the file was written, so the old title and tags can only come back from
  // the file.
  ASSERT_TRUE(lib_->update_metadata(ctx_, id, "Anders", "", ""));
  auto read = request("POST", "/api/plugins/nfo/" + std::to_string(id) + "/read");
  EXPECT_EQ(read.status, 204);
  EXPECT_EQ(column(id, "title"), "Film");
  EXPECT_EQ(column(id, "tags"), "a, b");

  auto bad_id = request("POST", "/api/plugins/nfo/abc/read");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, "parsing \"abc\": invalid syntax\n");
  auto unknown = request("POST", "/api/plugins/nfo/999/write");
  // An unknown id answers 400 here, whereas the failed write-all below answers 500.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "sql: no rows in result set\n");
  // The folder "fehlt" doesn't exist, so the NFO file cannot be opened there. That one failure
  // turns the answer for the whole run into a 500 naming the path, although film.mkv can be
  // written.
  add_video_at(ctx_, *db_, dir_.file("fehlt/b.mkv"));
  auto stopped = request("POST", "/api/plugins/nfo/write-all");
  EXPECT_EQ(stopped.status, 500);
  EXPECT_EQ(stopped.body, "open " + dir_.file("fehlt/b.nfo") + ": no such file or directory\n");
}

}  // namespace
}  // namespace telvaro::web
