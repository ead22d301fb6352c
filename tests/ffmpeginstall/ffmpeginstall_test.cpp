/*
 * Checks that install() fails with one fixed message for four kinds of target, the empty path
 * among them, and leaves the temporary directory as it was.
 */
#include "ffmpeginstall/ffmpeginstall.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace telvaro::ffmpeginstall {
namespace {

namespace fs = std::filesystem;

// Every kind of target, existing or not: the same failure, and nothing appears on the disk.
TEST(Install, RefusesOnThisPlatformWithoutTouchingTheDisk) {
  testing::TempDir dir;
  const fs::path existing = dir.path() / "existing";
  fs::create_directories(existing);
  for (const fs::path& target :
       {dir.path() / "ffmpeg", existing, dir.path() / "a" / "b" / "c", fs::path()}) {
    auto done = install(core::Context::background(), target.string());
    ASSERT_FALSE(done) << target;
    EXPECT_EQ(done.error().message(),
              "automatic installation is currently only available on Windows");
  }
  // The walk is recursive, so a nested leftover such as a/b would be listed too; only the folder
  // made above may turn up.
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{existing});
  EXPECT_TRUE(fs::is_empty(existing));
}

}  // namespace
}  // namespace telvaro::ffmpeginstall
