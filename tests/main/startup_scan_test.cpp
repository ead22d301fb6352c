// The real server scans a library folder that was added to its configuration by hand while it
// was stopped as soon as it starts, without waiting for the first scheduled scan.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "server.hpp"
#include "support/fixtures.hpp"

namespace {

using telvaro::testing::RunningServer;
using telvaro::testing::TempDir;
using telvaro::testing::wait_until;
using Json = nlohmann::json;
namespace fixtures = telvaro::testing::fixtures;

TEST(StartUpScan, AFolderAddedByHandIsScannedWhenTheServerStarts) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("lib"));
  std::filesystem::copy_file(fixtures::h264_aac_mp4(), dir.file("lib/first.mp4"));
  // Scheduled scans every half hour; the first would come only then.
  RunningServer server(dir, "libraries = [\"" + dir.file("lib") +
                                "\"]\nscan_interval = \"30m\"\nwatch_libraries = false\n"
                                "thumbnail_count = 1\n");
  ASSERT_TRUE(server.start()) << server.stderr_text();
  Json stats;
  ASSERT_TRUE(wait_until([&] {
    auto reply = server.request("GET", "/api/stats");
    if (!reply || reply->status != 200) return false;
    stats = Json::parse(reply->body, nullptr, false);
    return stats.is_object() && stats.value("videos", 0) == 1;
  })) << server.stderr_text();
  EXPECT_THAT(server.stderr_text(), ::testing::HasSubstr("msg=\"scan at start-up\""));
}

}  // namespace
