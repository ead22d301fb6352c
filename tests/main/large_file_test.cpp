// A video beyond 4 GiB in a library folder, as on a small 32-bit board where sizes and offsets
// past 2 and 4 GiB overflow 32-bit types: the file is a real short video extended with a hole to
// 5 GiB and a bit (ffprobe reads its start; the hole costs no disk). Marks written past 4 GiB
// and near the end show that a range reply carries the bytes of the asked offsets, not of
// offsets cut to 32 bits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "server.hpp"
#include "support/fixtures.hpp"

namespace {

using telvaro::testing::RunningServer;
using telvaro::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace fixtures = telvaro::testing::fixtures;
using Json = nlohmann::json;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Not a round number, so that a size cut to 32 bits or rounded to a block shows.
constexpr std::uint64_t kSize = 5 * kGiB + 12345;

// The bytes written at `offset`: the offset in text and a filler that varies with it.
std::string mark(std::uint64_t offset, std::size_t length) {
  std::string text = "<" + std::to_string(offset) + ">";
  while (text.size() < length) text += static_cast<char>('a' + (text.size() + offset) % 26);
  text.resize(length);
  return text;
}

struct Mark {
  std::uint64_t offset;
  std::size_t length;
};

// Marks past 2 GiB, past 4 GiB (at 4 GiB + 100: 100 once cut to 32 bits) and over the last
// megabyte up to the very last byte.
const std::vector<Mark> kMarks = {
    {2 * kGiB + 7, 4096},
    {4 * kGiB + 100, 4096},
    {kSize - (1 << 20), 1 << 20},
};

// A copy of the fixture video, extended to kSize with the marks written into the hole.
void make_big_video(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(fixtures::h264_aac_mp4(), path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  for (const auto& m : kMarks) {
    const std::string bytes = mark(m.offset, m.length);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(m.offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// What a reader of the file finds at [offset, offset + length): the marks, zeros elsewhere.
std::string expected_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  for (const auto& m : kMarks) {
    const std::uint64_t from = std::max(offset, m.offset);
    const std::uint64_t to = std::min(offset + length, m.offset + m.length);
    if (from >= to) continue;
    const std::string bytes = mark(m.offset, m.length);
    std::copy_n(bytes.data() + (from - m.offset), to - from, out.data() + (from - offset));
  }
  return out;
}

TEST(LargeFile, AVideoBeyondFourGiBIsScannedListedAndStreamedByRange) {
  TempDir dir;
  make_big_video(dir.file("lib/big.mp4"));
  // A second copy: the duplicate report adds both sizes up, beyond 10 GiB.
  make_big_video(dir.file("lib/copy/big.mp4"));
  RunningServer server(dir, "libraries = [\"" + dir.file("lib") +
                                "\"]\nscan_interval = \"0s\"\nthumbnail_count = 1\n");
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_EQ(server.request("POST", "/api/scan")->status, 202);
  const Json status = server.scan_status_when_idle();
  ASSERT_EQ(status.value("phase", ""), "complete") << status.dump();
  ASSERT_EQ(status.value("updated", -1), 2) << status.dump() << server.stderr_text();

  const auto problems = server.request("GET", "/api/problems");
  ASSERT_TRUE(problems);
  EXPECT_EQ(Json::parse(problems->body, nullptr, false), Json::array()) << problems->body;
  const auto stats = server.request("GET", "/api/stats");
  ASSERT_TRUE(stats);
  const Json totals = Json::parse(stats->body, nullptr, false);
  EXPECT_EQ(totals.value("videos", -1), 2) << stats->body;
  EXPECT_EQ(totals.value("bytes", std::uint64_t{0}), 2 * kSize) << stats->body;
  const auto duplicates = server.request("GET", "/api/duplicates");
  ASSERT_TRUE(duplicates);
  const Json groups = Json::parse(duplicates->body, nullptr, false);
  ASSERT_TRUE(groups.is_array() && groups.size() == 1) << duplicates->body;
  EXPECT_EQ(groups[0].value("bytes", std::uint64_t{0}), 2 * kSize) << duplicates->body;

  // The listing links both videos; the detail page shows the size.
  const auto home = server.request("GET", "/");
  ASSERT_TRUE(home && home->status == 200);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(home->body, link, std::regex("/video/([0-9]+)"))) << home->body;
  const std::string id = link[1];
  const auto detail = server.request("GET", "/video/" + id);
  ASSERT_TRUE(detail && detail->status == 200);
  EXPECT_THAT(detail->body, HasSubstr("5.0 GiB"));

  // The whole file, asked for with HEAD: its length, no body.
  const auto head = server.request("HEAD", "/stream/" + id);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(head->header("Accept-Ranges"), "bytes");

  struct RangeCase {
    std::string range;
    std::uint64_t first;  // the bytes the reply must carry
    std::uint64_t length;
  };
  const std::vector<RangeCase> cases = {
      {"bytes=2147483650-2147487749", 2 * kGiB + 2, 4100},  // across a mark past 2 GiB
      {"bytes=4294967396-4294971491", 4 * kGiB + 100, 4096},
      {"bytes=4294967290-4294967400", 4 * kGiB - 6, 111},  // across the 4 GiB line
      {"bytes=-1048576", kSize - (1 << 20), 1 << 20},      // the last megabyte
      {"bytes=" + std::to_string(kSize - 100) + "-", kSize - 100, 100},
      {"bytes=" + std::to_string(kSize - 3 * (1 << 20)) + "-" + std::to_string(kSize + 999),
       kSize - 3 * (1 << 20), 3 * (1 << 20)},  // the last 3 MiB, the end past the file's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto reply = server.request("GET", "/stream/" + id, {{"Range", c.range}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    EXPECT_EQ(reply->header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                  std::to_string(c.first + c.length - 1) + "/" +
                                                  std::to_string(kSize));
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(reply->body == expected_bytes(c.first, c.length))
        << "the body differs from the file's bytes at " << c.first;
  }

  // Past the end, even by an offset that is small once cut to 32 bits.
  const std::vector<std::string> beyond = {"bytes=" + std::to_string(kSize) + "-",
                                           "bytes=" + std::to_string(8 * kGiB + 5) + "-"};
  for (const auto& range : beyond) {
    const auto reply = server.request("GET", "/stream/" + id, {{"Range", range}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 416) << range;
    EXPECT_EQ(reply->header("Content-Range"), "bytes */" + std::to_string(kSize)) << range;
  }
}

}  // namespace
