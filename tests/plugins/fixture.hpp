#pragma once
// A catalogue file, the plugin service over it, and a fake TMDB server whose base address is
// stored as the tmdb_api_base setting. Tests set what the fake answers with set_answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "database/database.hpp"
#include "plugins/http_client.hpp"
#include "plugins/plugins.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::plugins {

inline constexpr std::string_view kToken = "eyJ-secret-token-4711";

class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() {
    auto opened = database::open(dir_.file("library.db"));
    // A constructor cannot stop the test with ASSERT; GoogleTest reports what it throws as the
    // test's failure and runs nothing of the test (subclasses' constructors included).
    if (!opened) throw std::runtime_error("open the catalogue: " + opened.error().message());
    db_ = std::move(*opened);
    lib_ = std::make_unique<library::Service>(*db_);
    service_ = std::make_unique<Service>(*db_, *lib_, client_);
    set(kTmdbApiBase, fake_.base());
  }

  // An existing value is overwritten, so a test can call this again for the same key.
  void set(std::string_view key, std::string_view value) {
    auto done = db_->execute(ctx_,
                             "INSERT INTO plugin_settings(plugin,key,value) VALUES(?,?,?) "
                             "ON CONFLICT(plugin,key) DO UPDATE SET value=excluded.value",
                             {kOnlineMetadata, key, value});
    EXPECT_TRUE(done) << done.error().message();
  }

  // Reads the first column of one row. The start value of -1 keeps a failed query from passing as
  // a count of 0.
  std::int64_t count(std::string_view sql) {
    std::int64_t n = -1;
    auto done = db_->query_one(ctx_, sql, {}, [&](const database::Row& row) { n = row.int64(0); });
    EXPECT_TRUE(done) << done.error().message();
    return n;
  }

  std::string text(std::string_view sql, std::initializer_list<database::Value> params = {}) {
    std::string out;
    auto done =
        db_->query_one(ctx_, sql, params, [&](const database::Row& row) { out = row.text(0); });
    EXPECT_TRUE(done) << sql << ": " << done.error().message();
    return out;
  }

  void set_answer(std::function<testing::FakeReply(const testing::FakeRequest&)> fn) {
    std::lock_guard lock(mu_);
    answer_ = std::move(fn);
  }

  testing::TempDir dir_;
  core::Context ctx_ = core::Context::background();
  std::mutex mu_;
  std::function<testing::FakeReply(const testing::FakeRequest&)> answer_ = [](const auto&) {
    return testing::FakeReply{.body = R"({"results":[]})"};
  };
  // The answer runs with mu_ held, so it must not call set_answer(), which would wait for the same
  // mutex.
  testing::FakeHttpServer fake_{[this](const testing::FakeRequest& req) {
    std::lock_guard lock(mu_);
    return answer_(req);
  }};
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<library::Service> lib_;
  HttpClient client_;
  std::unique_ptr<Service> service_;
};

}  // namespace telvaro::plugins
