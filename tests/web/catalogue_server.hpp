#pragma once
// A catalogue in a real SQLite file and a real server on an ephemeral loopback port, for the
// tests of the per-video handlers. Tests add rows with `add` and register their routes on
// `router` before calling `start`.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "database/database.hpp"
#include "library/library.hpp"
#include "support/temp_dir.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"
#include "web/http_client.hpp"

namespace telvaro::web {

class CatalogueServer : public ::testing::Test {
 protected:
  CatalogueServer() {
    auto opened = database::open(dir.file("library.db"));
    EXPECT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    lib = std::make_unique<library::Service>(*db);
  }

  ~CatalogueServer() override {
    if (server) {
      (void)server->shutdown(std::chrono::seconds(5));
      served.wait();
    }
  }

  struct Row {
    std::string path = "";
    std::string container = "mov";
    double duration = 60;
    std::string thumbnail = "";
    std::string poster = "";
    double position = 0;
    std::string anidb_json = "{}";
  };

  // Inserts a video row; returns its id.
  std::int64_t add(const Row& r) {
    auto session = db->session(ctx);
    auto name = r.path.substr(r.path.rfind('/') + 1);
    auto done = session.execute(
        "INSERT INTO videos (path,filename,title,size,modified_at,duration,video_codec,width,"
        "height,fps,container,thumbnail,poster,added_at,playback_position,anidb_json) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        std::vector<database::Value>{r.path, name, name, std::int64_t{1000}, std::int64_t{1},
                                     r.duration, std::string("h264"), std::int64_t{160},
                                     std::int64_t{90}, 25.0, r.container, r.thumbnail, r.poster,
                                     std::int64_t{1700000000}, r.position, r.anidb_json});
    EXPECT_TRUE(done) << done.error().message();
    return session.last_insert_id();
  }

  void start() {
    server = std::make_unique<http::Server>(http::ServerOptions{.address = "127.0.0.1:0"}, router);
    auto listening = server->listen();
    ASSERT_TRUE(listening) << listening.error().message();
    served = std::async(std::launch::async, [this] { return server->serve(); });
    port = server->port();
  }

  std::optional<testing::HttpReply> get(
      std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::HttpClient client(port);
    return client.request("GET", target, std::move(headers));
  }

  testing::TempDir dir;
  core::Context ctx = core::Context::background();
  std::unique_ptr<database::Database> db;
  std::unique_ptr<library::Service> lib;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::future<core::Result<void>> served;
  std::uint16_t port = 0;
};

}  // namespace telvaro::web
