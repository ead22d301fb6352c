// The same-origin and host rules and the security headers, against the whole application on a
// real server: every route gets them through the middleware chain.

#include "web/security.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/process.hpp"
#include "database/database.hpp"
#include "library/library.hpp"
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

constexpr std::string_view kCrossSite = "cross-site request refused\n";
constexpr std::string_view kUnknownHost = "unknown host\n";

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::open(dir_.file("library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<library::Service>(*db_);
    media_ = dir_.write("media/Film.mp4", std::string(4096, 'v'));
    library::Video v;
    v.path = media_;
    v.filename = "Film.mp4";
    v.title = "Film";
    v.container = "mov";
    v.duration = 60;
    v.size = 4096;
    auto id = library::insert_video(core::Context::background(), *db_, v);
    ASSERT_TRUE(id);
    id_ = *id;
  }

  // `listen` is both the configured and the served address ("127.0.0.1:0", ":0", …).
  void start(std::string listen, std::vector<std::string> allowed_hosts = {}) {
    if (task_) task_->shutdown(2s);
    task_.reset();
    app_.reset();
    Deps deps{.lib = *lib_};
    deps.config.listen_address = listen;
    deps.config.allowed_hosts = std::move(allowed_hosts);
    deps.config_path = dir_.file("config.toml");
    deps.regenerate = regenerate_;
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = listen},
                                         logging::Logger{}, root_);
    ASSERT_TRUE(task_->wait_listening());
  }

  std::string port() const { return std::to_string(task_->port()); }

  HttpReply send(std::string_view method, std::string_view target,
                 std::vector<std::pair<std::string, std::string>> headers,
                 std::string_view body = {}) {
    HttpClient c(task_->port());
    auto r = c.request(method, target, std::move(headers), body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : HttpReply{};
  }

  library::Video video() { return *lib_->get(core::Context::background(), id_); }

  void TearDown() override {
    if (task_) task_->shutdown(2s);
  }

  telvaro::testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  std::string media_;
  std::int64_t id_ = 0;
  RegenerateThumbnailFn regenerate_;
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;
};

// "{P}" in a case's texts stands for the server's port.
std::string with_port(std::string text, const std::string& port) {
  for (auto at = text.find("{P}"); at != std::string::npos; at = text.find("{P}")) {
    text.replace(at, 3, port);
  }
  return text;
}

TEST_F(SecurityTest, OriginAndHostRulesForEveryListenAddress) {
  struct Case {
    std::string_view method;
    std::string_view host;    // "" sends no Host header at all
    std::string_view origin;  // "" sends none
    std::string_view fetch_site;
    std::string_view refused;  // the refusal's text, "" when the request goes through
  };
  // The favourite route changes state; GET and HEAD go to the detail page.
  const std::string write = fmt::format("/api/videos/{}/favorite", id_);
  const std::string read = fmt::format("/video/{}", id_);
  const std::string loopback_host = "127.0.0.1:{P}";
  struct Listen {
    std::string address;
    std::vector<std::string> allowed_hosts;
    std::vector<Case> cases;
  };
  const std::vector<Listen> listens = {
      {"127.0.0.1:0",
       {},
       {
           // Scripts and curl: neither Origin nor Sec-Fetch-Site.
           {"POST", "127.0.0.1:{P}", "", "", ""},
           {"PUT", "127.0.0.1:{P}", "", "", ""},
           {"DELETE", "127.0.0.1:{P}", "", "", ""},
           // Our own pages.
           {"POST", "127.0.0.1:{P}", "http://127.0.0.1:{P}", "same-origin", ""},
           {"POST", "localhost:{P}", "http://localhost:{P}", "", ""},
           {"POST", "LocalHost:{P}", "http://localhost:{P}", "", ""},
           {"POST", "[::1]:{P}", "http://[::1]:{P}", "", ""},
           {"POST", "localhost", "http://localhost:80", "", ""},
           {"POST", "localhost:443", "https://localhost", "", ""},
           {"POST", "127.0.0.1:{P}", "https://127.0.0.1:{P}", "", ""},
           {"POST", "127.0.0.1:{P}", "", "same-origin", ""},
           {"POST", "127.0.0.1:{P}", "", "none", ""},
           // Origin decides when both are sent.
           {"POST", "127.0.0.1:{P}", "http://127.0.0.1:{P}", "cross-site", ""},
           // Other sites, whatever the method.
           {"POST", "127.0.0.1:{P}", "https://evil.example", "cross-site", kCrossSite},
           {"PUT", "127.0.0.1:{P}", "https://evil.example", "", kCrossSite},
           {"DELETE", "127.0.0.1:{P}", "https://evil.example", "", kCrossSite},
           {"PATCH", "127.0.0.1:{P}", "https://evil.example", "", kCrossSite},
           {"OPTIONS", "127.0.0.1:{P}", "https://evil.example", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "null", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "file://", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "http://localhost:{P}", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "http://127.0.0.1", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "http://127.0.0.1:1{P}", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "http://127.0.0.1:{P}.evil.example", "", kCrossSite},
           {"POST", "127.0.0.1:{P}", "", "cross-site", kCrossSite},
           {"POST", "127.0.0.1:{P}", "", "same-site", kCrossSite},
           {"POST", "127.0.0.1:{P}", "", "", ""},
           // Reading is not a change: another site may link to us.
           {"GET", "127.0.0.1:{P}", "https://evil.example", "cross-site", ""},
           {"HEAD", "127.0.0.1:{P}", "https://evil.example", "cross-site", ""},
           // Loopback names and addresses on any port.
           {"GET", "localhost", "", "", ""},
           {"GET", "127.0.0.1", "", "", ""},
           {"GET", "127.8.9.10:1", "", "", ""},
           {"GET", "[::1]", "", "", ""},
           {"GET", "[::ffff:127.0.0.1]:{P}", "", "", ""},
           // Every other name reaches us only through a rebinding trick.
           {"GET", "evil.example:{P}", "", "", kUnknownHost},
           {"GET", "evil.example", "", "", kUnknownHost},
           {"GET", "localhost.evil.example:{P}", "", "", kUnknownHost},
           {"GET", "127.0.0.1.evil.example", "", "", kUnknownHost},
           {"GET", "192.168.1.5:{P}", "", "", kUnknownHost},
           {"GET", "[::1", "", "", kUnknownHost},
           {"GET", "localhost:http", "", "", kUnknownHost},
           {"GET", "", "", "", kUnknownHost},
           {"POST", "evil.example:{P}", "http://evil.example:{P}", "same-origin", kUnknownHost},
       }},
      {"localhost:0",
       {"media.lan"},  // not looked at: only loopback names on loopback
       {
           {"GET", "localhost:{P}", "", "", ""},
           {"GET", "media.lan:{P}", "", "", kUnknownHost},
           {"POST", "localhost:{P}", "https://evil.example", "", kCrossSite},
       }},
      {":0",
       {},
       {
           // Every interface without a list: any name, the origin rule still holds.
           {"GET", "evil.example:{P}", "", "", ""},
           {"GET", "", "", "", ""},
           {"POST", "media.lan:{P}", "http://media.lan:{P}", "same-origin", ""},
           {"POST", "192.168.1.5:{P}", "http://192.168.1.5:{P}", "", ""},
           {"POST", "media.lan:{P}", "http://evil.example", "", kCrossSite},
           {"POST", "media.lan:{P}", "", "cross-site", kCrossSite},
       }},
      {":0",
       {"media.lan", "Kino.Home"},
       {
           {"GET", "media.lan:{P}", "", "", ""},
           {"GET", "MEDIA.LAN", "", "", ""},
           {"GET", "kino.home:{P}", "", "", ""},
           {"GET", "localhost:{P}", "", "", ""},
           {"GET", "192.168.1.5:{P}", "", "", ""},
           {"GET", "[fd00::5]:{P}", "", "", ""},
           {"POST", "media.lan:{P}", "http://media.lan:{P}", "", ""},
           {"GET", "evil.example:{P}", "", "", kUnknownHost},
           {"GET", "media.lan.evil.example", "", "", kUnknownHost},
           {"GET", "", "", "", kUnknownHost},
           {"POST", "media.lan:{P}", "http://evil.example", "", kCrossSite},
       }},
  };
  for (const auto& listen : listens) {
    start(listen.address, listen.allowed_hosts);
    const std::string p = port();
    for (const auto& c : listen.cases) {
      const std::string what = fmt::format(
          "listen {} allowed [{}]: {} Host={} Origin={} Sec-Fetch-Site={}", listen.address,
          fmt::join(listen.allowed_hosts, ","), c.method, c.host, c.origin, c.fetch_site);
      // HTTP/1.1 requires a Host field (the server refuses a request without one with 400), so
      // a request without Host is one of HTTP/1.0.
      std::string raw = fmt::format("{} {} HTTP/1.{}\r\n", c.method,
                                    c.method == "GET" || c.method == "HEAD" ? read : write,
                                    c.host.empty() ? 0 : 1);
      if (!c.host.empty()) raw += "Host: " + with_port(std::string(c.host), p) + "\r\n";
      if (!c.origin.empty()) raw += "Origin: " + with_port(std::string(c.origin), p) + "\r\n";
      if (!c.fetch_site.empty()) raw += "Sec-Fetch-Site: " + std::string(c.fetch_site) + "\r\n";
      raw += "Content-Length: 0\r\n\r\n";
      const bool before = video().favorite;
      HttpClient client(task_->port());
      client.send_raw(raw);
      auto r = client.read_reply(c.method == "HEAD");
      ASSERT_TRUE(r) << what;
      if (c.refused.empty()) {
        EXPECT_NE(r->status, 403) << what;
        if (c.method == "POST") {
          EXPECT_EQ(r->status, 303) << what;
          EXPECT_NE(video().favorite, before) << what;
        }
      } else {
        EXPECT_EQ(r->status, 403) << what;
        if (c.method != "HEAD") {
          EXPECT_EQ(r->body, c.refused) << what;
        }
        EXPECT_EQ(video().favorite, before) << what;
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << what;
      }
    }
  }
}

// A request target in absolute form names the host itself; that name takes the Host field's
// place and meets the same rules, whatever Host field comes with it.
TEST_F(SecurityTest, TheHostOfAnAbsoluteFormTargetMeetsTheHostRules) {
  struct Case {
    std::string_view method;
    std::string_view authority;  // of the target "http://<authority>/…"
    std::string_view host;
    std::string_view origin;  // "" sends none
    int status;
  };
  struct Listen {
    std::string address;
    std::vector<std::string> allowed_hosts;
    std::vector<Case> cases;
  };
  const std::vector<Listen> listens = {
      {"127.0.0.1:0",
       {},
       {
           {"GET", "127.0.0.1:{P}", "127.0.0.1:{P}", "", 200},
           {"GET", "localhost:{P}", "evil.example", "", 200},
           {"GET", "evil.example:{P}", "127.0.0.1:{P}", "", 403},
           {"GET", "evil.example", "localhost", "", 403},
           {"POST", "127.0.0.1:{P}", "127.0.0.1:{P}", "http://127.0.0.1:{P}", 303},
           {"POST", "evil.example:{P}", "127.0.0.1:{P}", "http://127.0.0.1:{P}", 403},
           {"POST", "evil.example:{P}", "127.0.0.1:{P}", "http://evil.example:{P}", 403},
       }},
      {":0",
       {"media.lan"},
       {
           {"GET", "media.lan:{P}", "evil.example", "", 200},
           {"GET", "evil.example:{P}", "media.lan:{P}", "", 403},
       }},
  };
  for (const auto& listen : listens) {
    start(listen.address, listen.allowed_hosts);
    const std::string p = port();
    for (const auto& c : listen.cases) {
      const std::string target =
          fmt::format("http://{}{}", with_port(std::string(c.authority), p),
                      c.method == "GET" ? fmt::format("/video/{}", id_)
                                        : fmt::format("/api/videos/{}/favorite", id_));
      const std::string what = fmt::format("listen {}: {} {} Host={} Origin={}", listen.address,
                                           c.method, target, c.host, c.origin);
      std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", c.method, target,
                                    with_port(std::string(c.host), p));
      if (!c.origin.empty()) raw += "Origin: " + with_port(std::string(c.origin), p) + "\r\n";
      raw += "Content-Length: 0\r\n\r\n";
      const bool before = video().favorite;
      HttpClient client(task_->port());
      client.send_raw(raw);
      auto r = client.read_reply();
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, c.status) << what;
      if (c.status == 403) {
        EXPECT_EQ(r->body, kUnknownHost) << what;
      }
      EXPECT_EQ(video().favorite, c.method == "POST" && c.status == 303 ? !before : before) << what;
    }
  }
}

// Whatever the body's type, a write from another site changes nothing, and its body is not
// even read: the refusal comes before the client has sent it.
TEST_F(SecurityTest, CrossSiteWritesAreRefusedBeforeTheirBody) {
  start("127.0.0.1:0");
  const std::string meta = fmt::format("/api/videos/{}/metadata?title=x", id_);
  const std::vector<std::tuple<std::string, std::string, std::string>> writes = {
      {"POST", meta, "text/plain"},
      {"POST", meta, "application/x-www-form-urlencoded"},
      {"POST", meta, "multipart/form-data; boundary=b"},
      {"POST", meta, "application/json"},
      {"POST", fmt::format("/api/videos/{}/poster", id_), "multipart/form-data; boundary=b"},
      {"POST", fmt::format("/api/videos/{}/reset", id_), "text/plain"},
      {"PUT", fmt::format("/api/videos/{}/progress", id_), "application/json"},
      {"POST", "/settings", "application/x-www-form-urlencoded"},
      {"POST", "/api/preferences", "application/x-www-form-urlencoded"},
      {"POST", "/api/themes/install", "multipart/form-data; boundary=b"},
      {"POST", "/api/scan", "text/plain"},
      {"POST", "/api/plugins/tmdb/apply", "application/x-www-form-urlencoded"},
      {"POST", "/api/plugins/anidb/apply", "application/x-www-form-urlencoded"},
      {"POST", "/api/plugins/nfo/write-all", "text/plain"},
      {"POST", "/nowhere", "text/plain"},
  };
  for (const auto& [method, target, type] : writes) {
    HttpClient client(task_->port());
    client.send_raw(
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://evil.example\r\n"
                    "Content-Type: {}\r\nContent-Length: 10000000\r\n\r\n",
                    method, target, port(), type));
    auto r = client.read_reply(false, 5s);
    ASSERT_TRUE(r) << target << " " << type;
    EXPECT_EQ(r->status, 403) << target << " " << type;
    EXPECT_EQ(r->body, kCrossSite) << target << " " << type;
  }
  // The same text/plain write without an Origin (a script) goes through.
  auto plain = send("POST", meta, {{"Content-Type", "text/plain"}}, "anything");
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(video().title, "x");
}

TEST_F(SecurityTest, EveryReplyCarriesNosniffAndPagesTheBrowserPolicies) {
  start("127.0.0.1:0");
  const std::string detail = fmt::format("/video/{}", id_);
  for (auto target : {std::string("/"), detail, fmt::format("/watch/{}", id_),
                      std::string("/settings"), std::string("/static/")}) {
    auto r = send("GET", target, {});
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin") << target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << target;
    const std::string csp = r.header("Content-Security-Policy");
    for (auto part :
         {"default-src 'self'", "img-src 'self' data:", "media-src 'self'", "object-src 'none'",
          "frame-ancestors 'none'", "base-uri 'none'", "form-action 'self'"}) {
      EXPECT_THAT(csp, HasSubstr(part)) << target;
    }
    EXPECT_THAT(csp, ::testing::Not(HasSubstr("unsafe-inline"))) << target;
    EXPECT_THAT(csp, ::testing::Not(HasSubstr("unsafe-eval"))) << target;
    // Only the player may play a MediaSource, which its own script hands the video as blob:.
    EXPECT_EQ(csp.find("blob:") != std::string::npos, target.starts_with("/watch/")) << target;
    // Every inline script and style of the page, and every script it loads (only our own
    // static files), carries the nonce its policy names, and the nonce is new on every page.
    std::smatch m;
    if (std::regex_search(csp, m, std::regex("script-src 'self' 'nonce-([0-9a-f]{32})'"))) {
      const std::string nonce = m[1];
      EXPECT_THAT(csp, HasSubstr("style-src 'self' 'nonce-" + nonce + "'")) << target;
      std::regex tag("<(script|style)([^>]*)>");
      for (std::sregex_iterator it(r.body.begin(), r.body.end(), tag), end; it != end; ++it) {
        const std::string attributes = (*it)[2].str();
        const std::string nonced = " nonce=\"" + nonce + "\"";
        EXPECT_TRUE(
            attributes == nonced ||
            ((*it)[1] == "script" &&
             std::regex_match(attributes, std::regex(nonced + " src=\"/static/[a-z_]+\\.js\""))))
            << target << ": " << (*it)[0];
      }
      EXPECT_NE(send("GET", target, {}).header("Content-Security-Policy"), csp) << target;
    } else {
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("<script"))) << target;
      EXPECT_THAT(csp, HasSubstr("script-src 'self';")) << target;
    }
  }
  // A stream, a JSON reply, a style sheet, a redirect and a failure: nosniff, and none of the
  // page policies.
  const std::vector<std::pair<std::string, int>> others = {
      {fmt::format("/stream/{}", id_), 200},
      {"/health", 200},
      {"/static/app.css", 200},
      {"/nope", 404},
      {"/api/plugins", 501},
  };
  for (const auto& [target, status] : others) {
    auto r = send("GET", target, {});
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.header("X-Frame-Options"), "") << target;
  }
  auto moved = send("POST", fmt::format("/api/videos/{}/favorite", id_), {});
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.header("X-Content-Type-Options"), "nosniff");
  // A body over the limit is refused outside the chain, with the header all the same.
  HttpClient big(task_->port());
  big.send_raw(fmt::format(
      "PUT /api/videos/{}/progress HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 99999\r\n\r\n",
      id_, port()));
  auto too_large = big.read_reply();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 400);
  EXPECT_EQ(too_large->header("X-Content-Type-Options"), "nosniff");
}

// Preview rebuilds whose ffmpeg hangs wait their turn on the tool queue: pages and the API
// still find a free worker, and a client that gives up has its ffmpeg killed.
TEST_F(SecurityTest, HangingToolRunsDoNotStarveOtherRequests) {
  const std::string started = dir_.file("started");
  const std::string ffmpeg =
      dir_.write("bin/ffmpeg", "#!/bin/sh\necho $$ >> '" + started + "'\nexec sleep 600\n");
  ::chmod(ffmpeg.c_str(), 0755);
  regenerate_ = [ffmpeg](const core::Context& ctx, std::int64_t, const std::string& path,
                         double) -> core::Result<std::string> {
    auto ran = core::run_process(ctx, {ffmpeg, {"-i", path}});
    if (ran.failure) return core::fail(*ran.failure);
    return std::string("unused.jpg");
  };
  start("127.0.0.1:0");
  const std::string rebuild = fmt::format("/api/videos/{}/thumbnail", id_);
  {
    // More rebuilds than the server has workers.
    std::vector<std::unique_ptr<HttpClient>> rebuilds;
    for (int i = 0; i < 6; ++i) {
      rebuilds.push_back(std::make_unique<HttpClient>(task_->port()));
      rebuilds.back()->send_raw(fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", rebuild, port()));
    }
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(10ms);
    for (auto target :
         {std::string("/"), fmt::format("/video/{}", id_), fmt::format("/stream/{}", id_),
          std::string("/collections"), std::string("/settings")}) {
      HttpClient c(task_->port());
      c.send_raw(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port()));
      auto r = c.read_reply(false, 20s);
      ASSERT_TRUE(r) << target << " found no free worker";
      EXPECT_LT(r->status, 500) << target;
    }
    // One at a time: only the first run has started.
    std::ifstream in(started);
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) ++runs;
    EXPECT_EQ(runs, 1);
  }  // the clients leave without waiting
  // Every ffmpeg started for them is killed, and the queue runs no other.
  std::vector<pid_t> pids;
  {
    std::ifstream in(started);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) {
    for (int i = 0; i < 2000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg " << pid << " still runs";
  }
  // The queue is free again for the next rebuild of a client that waits.
  std::filesystem::remove(ffmpeg);
  dir_.write("bin/ffmpeg", "#!/bin/sh\nexit 0\n");
  ::chmod(ffmpeg.c_str(), 0755);
  auto done = send("POST", rebuild, {});
  EXPECT_EQ(done.status, 303) << done.body;
}

}  // namespace
}  // namespace telvaro::web
