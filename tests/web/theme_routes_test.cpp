// The theme upload and the active theme's files, against the real server on a loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "database/database.hpp"
#include "library/library.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "themes/packages.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

namespace telvaro::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telvaro::testing::HttpClient;
using telvaro::testing::HttpReply;
using telvaro::testing::manifest_json;
using telvaro::testing::PackageFile;
using telvaro::testing::tree;
using telvaro::testing::zip_package;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared whole against the header, on replies that serve a file and on 404s alike, so a
// directive in another order or a changed space fails the tests that use it.
constexpr std::string_view kPolicy =
    "default-src 'none'; img-src 'self' data:; font-src 'self'; "
    "style-src 'self' 'unsafe-inline'; sandbox";

using telvaro::testing::NullSink;

// The order of the files matters: tests reach the style sheet as index 1. The id stays "light"
// whatever the version, so installing a second package replaces the first. The SVG carries a
// script to give the policy check something real to hold back.
std::vector<PackageFile> light(std::string_view version = "1.0") {
  return {
      {"theme.json", manifest_json("light", "Light", version)},
      {"theme.css", ":root { --bg: #fafafa; }\nbody { background: url(img/bg.svg); }\n"},
      {"img/bg.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"}};
}

// Writes a body with a single part by hand. The boundary "XyZ" must match the default type in
// `upload()`, or the server finds no part at all. The content is appended by its length, so the
// zero bytes of a ZIP survive.
std::string form(std::string_view field, std::string_view filename, std::string_view content) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                     "\"; filename=\"" + std::string(filename) +
                     "\"\r\nContent-Type: application/zip\r\n\r\n";
  body += content;
  body += "\r\n--XyZ--\r\n";
  return body;
}

class ThemeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes the framework skip the test body, so no test runs without a
    // database.
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    store_ = std::make_shared<logging::Store>(1000);
    auto text =
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info);
    // Entries can be read back through `store_`, which is also handed to the server in `start()`;
    // the install test searches it for its log line.
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
  }

  // The server, started with `active_theme` in its configuration.
  void start(std::string active_theme = "") {
    Deps deps{.lib = *lib_};
    deps.config.language = "de";
    deps.config.active_theme = std::move(active_theme);
    deps.config_path = dir_.file("config.toml");
    deps.log = log_;
    deps.logs = store_;
    // The server installs into the same folder that `root()` names, which is what lets a test
    // compare `tree(root())` before and after an upload.
    deps.themes_root = root().string();
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The clients ask
    // `task_->port()` for the number chosen.
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"}, log_,
                                         root_);
    // Requests may follow at once after `start()`, so it must not return before the socket
    // listens.
    ASSERT_TRUE(task_->wait_listening());
  }

  void TearDown() override {
    // `task_` is still null if setup or `start()` stopped early. The server is shut down here
    // while everything it uses is alive.
    if (task_) task_->shutdown(2s);
  }

  fs::path root() const { return dir_.path() / "data" / "themes"; }

  HttpReply upload(std::string_view body,
                   std::string_view type = "multipart/form-data; boundary=XyZ",
                   std::string_view accept = "") {
    HttpClient c(task_->port());
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", std::string(type)}};
    if (!accept.empty()) headers.emplace_back("Accept", std::string(accept));
    auto r = c.request("POST", "/api/themes/install", headers, body);
    EXPECT_TRUE(r);
    return r ? *r : HttpReply{};
  }

  HttpReply get(std::string_view target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpClient c(task_->port());
    auto r = c.request("GET", target, std::move(headers));
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpReply{};
  }

  // Members are destroyed from the bottom up, so the order matters: the task goes before the app
  // and the cancel source it was built with, the library before its database, and the folder
  // holding the database file last.
  telvaro::testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  std::shared_ptr<logging::Store> store_;
  logging::Logger log_;
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
};

TEST_F(ThemeRoutesTest, InstallListAndServeTheActiveTheme) {
  // The theme is named as active before it exists. The same server serves it once it is installed,
  // so this also shows that no restart is needed.
  start("light");
  // Active but not installed yet: nothing to serve.
  EXPECT_EQ(get("/theme-assets/theme.css").status, 404);

  // The upper-case ending must be accepted as a ZIP name. The id comes from the manifest, not from
  // this file name.
  auto installed = upload(form("theme", "Light.ZIP", zip_package(light())));
  EXPECT_EQ(installed.status, 303) << installed.body;
  EXPECT_EQ(installed.header("Location"), "/settings#appearance");
  bool logged = false;
  for (const auto& e : store_->list(0)) {
    if (e.message == "theme installed") {
      logged = e.attributes.at("theme") == "light" && e.attributes.at("version") == "1.0";
    }
  }
  EXPECT_TRUE(logged);
  auto listed = app_->themes().list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Light");

  // Every page links the theme's style sheet after the base one.
  auto home = get("/");
  EXPECT_EQ(home.status, 200);
  const auto base = home.body.find("/static/app.css");
  const auto theme = home.body.find("<link rel=\"stylesheet\" href=\"/theme-assets/theme.css\">");
  ASSERT_NE(theme, std::string::npos) << home.body;
  // If the base sheet were missing, `base` would be npos, the largest value, and this comparison
  // would fail too.
  EXPECT_LT(base, theme);

  auto css = get("/theme-assets/theme.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, light()[1].data);
  // "no-cache" lets a browser keep the file but makes it ask again before each use, which is what
  // the Last-Modified and 304 checks below rely on.
  EXPECT_EQ(css.header("Cache-Control"), "no-cache");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(css.header("X-Content-Type-Options"), "nosniff");
  ASSERT_FALSE(css.header("Last-Modified").empty());

  // Both ends of a range count, so 0-4 is five bytes: ":root".
  auto part = get("/theme-assets/theme.css", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, ":root");
  EXPECT_EQ(part.header("Cache-Control"), "no-cache");
  auto unchanged =
      get("/theme-assets/theme.css", {{"If-Modified-Since", css.header("Last-Modified")}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");

  // An SVG opened on its own runs nothing: the policy sandboxes it.
  auto svg = get("/theme-assets/img/bg.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.header("Content-Security-Policy"), kPolicy);
  // An empty segment and a "." are tolerated: the path still leads to img/bg.svg.
  EXPECT_EQ(get("/theme-assets//img/./bg.svg").status, 200);

  // These files really exist outside the theme, so a 404 below can't come from a missing target.
  // Seen from themes/light, "../secret.txt" is the first and "../../secret.css" the second.
  dir_.write("data/themes/secret.txt", "secret");
  dir_.write("data/secret.css", "secret");
  // A file of the theme replaced by a symbolic link is not followed.
  std::filesystem::create_symlink(dir_.file("data/secret.css"),
                                  dir_.file("data/themes/light/linked.css"));
  // Covers a link, a missing file, a folder, an empty path, a path that goes through a file, and
  // ways out of the folder, plain and percent-encoded. All get the same reply, so it doesn't tell
  // which case applied.
  for (std::string_view missing :
       {"/theme-assets/linked.css", "/theme-assets/missing.css", "/theme-assets/img",
        "/theme-assets/", "/theme-assets/theme.json/x", "/theme-assets/../secret.txt",
        "/theme-assets/%2e%2e/secret.txt", "/theme-assets/..%2f..%2fsecret.css",
        "/theme-assets/%2fetc%2fpasswd"}) {
    auto r = get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
    EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy) << missing;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << missing;
  }
}

TEST_F(ThemeRoutesTest, WithoutAnActiveThemeNothingIsServedOrLinked) {
  start();
  // Installing succeeds without an active theme and doesn't make the new theme active, as the next
  // checks show.
  EXPECT_EQ(upload(form("theme", "light.zip", zip_package(light()))).status, 303);
  EXPECT_THAT(get("/").body, Not(HasSubstr("/theme-assets/")));
  auto r = get("/theme-assets/theme.css");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy);
}

TEST_F(ThemeRoutesTest, ReplacingTheThemeRemovesFilesTheNewVersionLacks) {
  start("light");
  auto first = light("1.0");
  first.push_back({"img/old.png", "png"});
  ASSERT_EQ(upload(form("theme", "light.zip", zip_package(first))).status, 303);
  // Shows that the file was served before, so the later 404 is due to the replacement.
  EXPECT_EQ(get("/theme-assets/img/old.png").status, 200);
  auto second = light("2.0");
  second[1].data = ":root { --bg: #fff; }\n";
  ASSERT_EQ(upload(form("theme", "light.zip", zip_package(second))).status, 303);
  EXPECT_EQ(get("/theme-assets/img/old.png").status, 404);
  EXPECT_EQ(get("/theme-assets/theme.css").body, ":root { --bg: #fff; }\n");
  EXPECT_EQ((*app_->themes().list())[0].version, "2.0");
}

// Each refused upload answers 400 with its text and leaves the themes folder as it was.
TEST_F(ThemeRoutesTest, RefusedUploads) {
  start("light");
  ASSERT_EQ(upload(form("theme", "light.zip", zip_package(light()))).status, 303);
  // Taken with a valid theme in place, so a refused upload that damaged or removed the installed
  // files would show as well as one that left new files behind.
  const auto before = tree(root());
  // Adds one file to an otherwise valid theme, so that file is the only reason to refuse the
  // package.
  auto with = [](PackageFile extra) {
    auto files = light();
    files.push_back(std::move(extra));
    return zip_package(files);
  };
  // Same id as the installed theme but another name: if such a package were accepted, it would
  // overwrite the manifest and change the tree.
  const std::string json = manifest_json("light", "Light 2");
  struct Case {
    std::string what;
    std::string body;
    std::string type;
    std::string text;
  };
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  // The size cases differ in where the excess is. One upload is itself a byte over 20 MiB. Of the
  // two raw packages, one holds a single byte but declares 21 MiB, the other holds 4096 bytes but
  // declares 16. The spaces after the oversized manifest leave its JSON valid, so only its length
  // counts.
  const Case cases[] = {
      {"not multipart", "theme=x", "application/x-www-form-urlencoded",
       "Theme-ZIP ist ungültig oder zu groß"},
      {"malformed", "--XyZ\r\nContent-Disposition: form-data; name=\"theme\"", multipart,
       "Theme-ZIP ist ungültig oder zu groß"},
      {"no theme field", form("other", "light.zip", zip_package(light())), multipart,
       "http: no such file"},
      {"file over 20 MiB", form("theme", "big.zip", std::string(20 * 1024 * 1024 + 1, 'x')),
       multipart, "Theme-ZIP ist zu groß"},
      {"not a .zip name", form("theme", "light.tar", zip_package(light())), multipart,
       "Nur ZIP-Dateien sind erlaubt"},
      {"empty file", form("theme", "light.zip", ""), multipart,
       "theme ZIP must be between 1 byte and 20 MiB"},
      {"not a ZIP", form("theme", "light.zip", "PK but not really"), multipart,
       "invalid theme ZIP: Not a zip archive"},
      {"unsafe name", form("theme", "light.zip", with({"../x.css", "a{}"})), multipart,
       "unsafe theme path: ../x.css"},
      {"manifest too large",
       form("theme", "light.zip",
            zip_package({{"theme.json", json + std::string(65536, ' ')}, {"theme.css", "a{}"}})),
       multipart, "theme.json is too large"},
      {"bad id",
       form("theme", "light.zip",
            zip_package({{"theme.json", manifest_json("Light", "L")}, {"theme.css", "a{}"}})),
       multipart, "theme.json requires a valid id and name"},
      {"no theme.css", form("theme", "light.zip", zip_package({{"theme.json", json}})), multipart,
       "theme ZIP requires theme.css"},
      {"declared over 20 MiB",
       form("theme", "light.zip",
            telvaro::testing::raw_package({{"theme.json", json},
                                           {"theme.css", "a{}"},
                                           {"x.png", "x", false, 21 * 1024 * 1024}})),
       multipart, "unpacked theme exceeds 20 MiB"},
      {"more data than declared",
       form("theme", "light.zip",
            telvaro::testing::raw_package({{"theme.json", json},
                                           {"theme.css", "a{}"},
                                           {"x.png", std::string(4096, 'x'), true, 16}})),
       multipart, "unpacked theme exceeds 20 MiB"},
      {"symbolic link", form("theme", "light.zip", with({"link.svg", "/etc/passwd", true})),
       multipart, "file type not allowed: link.svg"},
      {"script", form("theme", "light.zip", with({"x.js", "alert(1)"})), multipart,
       "file type not allowed: x.js"},
      {"external CSS",
       form("theme", "light.zip", with({"more.css", "a{background:url(HTTPS://x)}"})), multipart,
       "external or executable CSS is not allowed: more.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(c.body, c.type);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // Checked after each case on the same server, so the trace names the first upload that left
    // something behind.
    EXPECT_EQ(tree(root()), before);
  }

  // 21 MiB and one byte: refused before the body is read.
  HttpClient c(task_->port());
  c.send_raw("POST /api/themes/install HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + multipart +
             "\r\nContent-Length: " + std::to_string(22020097) + "\r\n\r\n");
  // Only the head was sent. A server that waited for the announced body would not answer here.
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Theme-ZIP ist ungültig oder zu groß\n");
  EXPECT_EQ(tree(root()), before);
}

TEST_F(ThemeRoutesTest, TheSettingsFormIsSentBackToThePageWithTheReason) {
  start();
  const std::string page = "text/html,application/xhtml+xml,*/*;q=0.8";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  struct Case {
    std::string what, body, reason, german;
  };
  const Case cases[] = {
      {"no file chosen", form("theme", "", ""), "no_file", "Es wurde keine Datei gesendet."},
      {"no theme field", form("other", "light.zip", zip_package(light())), "no_file",
       "Es wurde keine Datei gesendet."},
      {"not a .zip name", form("theme", "light.tar", zip_package(light())), "not_zip",
       "Nur ZIP-Dateien sind erlaubt."},
      {"not a ZIP", form("theme", "light.zip", "PK but not really"), "invalid",
       "Die Datei ist kein gültiges Theme-Paket. Was daran fehlt oder nicht erlaubt ist, steht "
       "unter Logs."},
      {"no theme.css",
       form("theme", "light.zip", zip_package({{"theme.json", manifest_json("light", "L")}})),
       "invalid", "kein gültiges Theme-Paket"},
      {"file over 20 MiB", form("theme", "big.zip", std::string(20 * 1024 * 1024 + 1, 'x')),
       "too_large", "Das Theme-ZIP ist zu groß (höchstens 20 MiB, auch entpackt)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(c.body, multipart, page);
    EXPECT_EQ(r.status, 303) << r.body;
    const std::string location = "/settings?theme_refused=" + c.reason + "#appearance";
    EXPECT_EQ(r.header("Location"), location);
    auto shown = get(location.substr(0, location.find('#')));
    EXPECT_EQ(shown.status, 200);
    EXPECT_THAT(shown.body, HasSubstr(R"(id="theme-refused" role="alert">Das Theme wurde nicht )"
                                      R"(installiert: )"));
    EXPECT_THAT(shown.body, HasSubstr(c.german));
  }
  EXPECT_TRUE(tree(root()).empty());
  // What exactly was wrong is in the log.
  bool logged = false;
  for (const auto& e : store_->list(0)) {
    logged = logged || (e.message == "theme refused" && e.attributes.at("reason") == "invalid" &&
                        e.attributes.at("error") == "theme ZIP requires theme.css");
  }
  EXPECT_TRUE(logged);

  // Over the request limit, refused before the body is read: the same way back.
  HttpClient c(task_->port());
  c.send_raw("POST /api/themes/install HTTP/1.1\r\nHost: localhost\r\nAccept: " + page +
             "\r\nContent-Type: " + multipart + "\r\nContent-Length: 22020097\r\n\r\n");
  auto big = c.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 303);
  EXPECT_EQ(big->header("Location"), "/settings?theme_refused=too_large#appearance");

  // In English, and nothing for a reason no refusal gives.
  auto cfg = *app_->config();
  cfg.language = "en";
  app_->set_config(std::move(cfg));
  EXPECT_THAT(get("/settings?theme_refused=not_zip").body,
              HasSubstr(">The theme was not installed: only ZIP files are allowed.</p>"));
  for (std::string_view target : {"/settings?theme_refused=%3Cb%3E", "/settings"}) {
    EXPECT_THAT(get(target).body, Not(HasSubstr("theme-refused"))) << target;
  }
}

}  // namespace
}  // namespace telvaro::web
