#pragma once
// A catalogue in a real SQLite file and a real server on an ephemeral loopback port, for the
// tests of the per-video handlers. Tests add rows with `add` and register their routes on
// `router` before calling `start`.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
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
    auto opened = database::open(dir_.file("library.db"));
    // A constructor cannot stop the test with ASSERT; GoogleTest reports what it throws as the
    // test's failure and runs nothing of the test (subclasses' constructors included).
    if (!opened) throw std::runtime_error("open the catalogue: " + opened.error().message());
    db_ = std::move(*opened);
    lib_ = std::make_unique<library::Service>(*db_);
  }

  ~CatalogueServer() override {
    // server_ is null in a test that never called start(). Otherwise the wait keeps server_ alive
    // until serve(), running on the other thread, has returned.
    if (server_) {
      (void)server_->shutdown(std::chrono::seconds(5));
      served_.wait();
    }
  }

  // The defaults describe a plain row, so a test names only the fields it cares about.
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
    library::Video v;
    v.path = r.path;
    // Without a slash rfind() gives npos, and adding 1 wraps to 0, so the whole path becomes the
    // file name.
    v.filename = r.path.substr(r.path.rfind('/') + 1);
    v.title = v.filename;
    v.size = 1000;
    v.modified_at = 1;
    v.duration = r.duration;
    v.video_codec = "h264";
    v.width = 160;
    v.height = 90;
    v.fps = 25;
    v.container = r.container;
    v.thumbnail = r.thumbnail;
    v.poster = r.poster;
    v.added_at = 1700000000;
    v.playback_position = r.position;
    v.anidb_json = r.anidb_json;
    auto id = library::insert_video(ctx_, *db_, v);
    EXPECT_TRUE(id) << id.error().message();
    // Gives 0 if the insert failed, which has by then been recorded as a test failure.
    return id.value_or(0);
  }

  // A fixed number of network threads, whatever the machine's core count: tests that count the
  // process's descriptors must be able to reach every thread (each makes its own on first use).
  static constexpr int kNetworkThreads = 2;

  void start() {
    server_ = std::make_unique<http::Server>(
        http::ServerOptions{.address = "127.0.0.1:0", .network_threads = kNetworkThreads}, router_);
    auto listening = server_->listen();
    ASSERT_TRUE(listening) << listening.error().message();
    served_ = std::async(std::launch::async, [this] { return server_->serve(); });
    port_ = server_->port();
  }

  std::optional<testing::HttpReply> get(
      std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A new client for each call, so no connection state carries over between requests.
    testing::HttpClient client(port_);
    return client.request("GET", target, std::move(headers));
  }

  testing::TempDir dir_;
  core::Context ctx_ = core::Context::background();
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::future<core::Result<void>> served_;
  std::uint16_t port_ = 0;
};

}  // namespace telvaro::web
