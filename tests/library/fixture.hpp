#pragma once
// A catalogue in a real SQLite file, filled row by row by the tests.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "library/library.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::library {

class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() {
    auto opened = database::open(dir_.file("library.db"));
    // A constructor cannot stop the test with ASSERT; GoogleTest reports what it throws as the
    // test's failure and runs nothing of the test (subclasses' constructors included).
    if (!opened) throw std::runtime_error("open the catalogue: " + opened.error().message());
    db_ = std::move(*opened);
    service_ = std::make_unique<Service>(*db_);
  }

  // A plain, complete, healthy-looking video; tests change what they need.
  static Video video(const std::string& name, std::int64_t added_at = 1000) {
    Video v;
    v.path = "/media/" + name;
    v.filename = name;
    v.title = name;
    v.size = 5 * 1048576;
    v.modified_at = 100;
    v.duration = 60;
    v.video_codec = "h264";
    v.width = 1920;
    v.height = 1080;
    v.fps = 25;
    v.bitrate = 1000000;
    v.container = "matroska,webm";
    v.audio_json = R"([{"codec":"aac"}])";
    v.subtitle_json = "null";
    v.chapters_json = "null";
    v.thumbnail = "/thumbs/" + name + ".jpg";
    v.external_ids = "{}";
    v.anidb_json = "{}";
    v.added_at = added_at;
    return v;
  }

  // Stores every column of `v` except the id; returns the new id.
  std::int64_t insert(const Video& v) {
    auto id = insert_video(ctx_, *db_, v);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  // `ignored` is stored as 0 or 1, while the error text and the size of 7 are the same for every
  // row.
  void problem(const std::string& path, std::int64_t failed_at, bool ignored) {
    auto done = db_->execute(
        ctx_, "INSERT INTO scan_errors (path,error,failed_at,size,ignored) VALUES (?,?,?,?,?)",
        {std::string_view(path), std::string_view("probe failed"), failed_at, std::int64_t{7},
         std::int64_t{ignored}});
    EXPECT_TRUE(done) << done.error().message();
  }

  std::vector<std::int64_t> ids(const Query& q) {
    auto listed = service_->list(ctx_, q);
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::int64_t> out;
    if (listed) {
      for (const auto& v : *listed) out.push_back(v.id);
    }
    return out;
  }

  // A failed count comes back as -1, which no real number of rows can equal.
  std::int32_t count(const Query& q) {
    auto counted = service_->count(ctx_, q);
    EXPECT_TRUE(counted) << counted.error().message();
    return counted.value_or(-1);
  }

  // Order matters here: members are destroyed in reverse, so the service goes before the database,
  // and the database before the directory that holds its file.
  testing::TempDir dir_;
  core::Context ctx_ = core::Context::background();
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Service> service_;
};

}  // namespace telvaro::library
