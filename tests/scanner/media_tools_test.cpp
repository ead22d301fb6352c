// Scans through the media helper against scans through ffprobe and ffmpeg, and the scan's way
// back to the programs when the helper is missing.

#include <signal.h>

#include <map>

#include "scanner/harness.hpp"
#include "support/media_helper.hpp"
#include "support/wait.hpp"

namespace telvaro::scanner::test {
namespace {

// The width and height in a JPEG's start-of-frame segment; {0, 0} when there is none.
std::pair<int, int> jpeg_size(const std::string& path) {
  const std::string bytes = testing::read_file(path);
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return {0, 0};
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (at(i) != 0xFF) return {0, 0};
    const unsigned marker = at(i + 1);
    const std::size_t length = (at(i + 2) << 8) | at(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3) {
      return {(at(i + 7) << 8) | at(i + 8), (at(i + 5) << 8) | at(i + 6)};
    }
    i += 2 + length;
  }
  return {0, 0};
}

class MediaToolsScan : public ScannerHarness {
 protected:
  void use_helper(const std::string& program) {
    cfg_.media_tools = "helper";
    rebuild();
    scanner_->set_media_helper(program, testing::kLimitHelperMemory);
  }

  // The images of every row by its path, with each one's size.
  std::map<std::string, std::vector<std::pair<int, int>>> images() const {
    std::map<std::string, std::vector<std::pair<int, int>>> out;
    for (const auto& row : rows()) {
      for (std::int32_t n = 1; n <= cfg_.thumbnail_count; ++n) {
        out[row.path].push_back(jpeg_size(thumbs_->path(row.id, n)));
      }
    }
    return out;
  }

  std::map<std::string, std::string> failures() const {
    std::map<std::string, std::string> out;
    auto q = db_->query(core::Context::background(), "SELECT path, error FROM scan_errors", {},
                        [&](const database::Row& r) { out[r.text(0)] = r.text(1); });
    EXPECT_TRUE(q) << q.error().message();
    return out;
  }
};

TEST_F(MediaToolsScan, TheHelperStoresTheRowsAndImagesTheProgramsStore) {
  add("a plain.mp4");
  add("b chapters.mkv", fixtures::mkv_with_subtitles_and_chapters());
  add("c silent.mp4", fixtures::video_without_audio());
  add("d hdr.mkv", fixtures::hdr_video());
  add("e cover.mp4", fixtures::video_with_cover());
  add("Show/Season 1/Show S01E02 tracks.mkv", fixtures::mkv_with_text_tracks());
  add("g long subtitle.mkv", fixtures::mkv_with_long_subtitle());
  add("h broken.mkv", fixtures::corrupt_mkv());

  run_ok();
  const std::vector<VideoRow> by_programs = rows();
  const auto programs_images = images();
  const auto programs_failures = failures();
  ASSERT_EQ(by_programs.size(), 7u);
  ASSERT_EQ(programs_failures.size(), 1u);
  const std::size_t probed = probes(), made = stills();

  // The same folder anew, through the helper.
  exec("DELETE FROM videos");
  exec("DELETE FROM scan_errors");
  fs::remove_all(cfg_.thumbnail_dir);
  // The helper through a script that notes each start.
  use_helper(wrapper("telvaro-media", "", testing::media_helper_program(tmp_)));
  run_ok();
  // One helper per worker at most, kept for the whole scan and ended with it.
  const std::vector<int> helpers = runs("telvaro-media");
  EXPECT_GE(helpers.size(), 1u);
  EXPECT_LE(helpers.size(), static_cast<std::size_t>(cfg_.scan_workers));
  for (int pid : helpers) {
    EXPECT_TRUE(testing::wait_until([&] { return ::kill(pid, 0) != 0; })) << pid;
  }
  EXPECT_EQ(probes(), probed) << "ffprobe ran";
  EXPECT_EQ(stills(), made) << "ffmpeg ran";
  EXPECT_TRUE(records("media helper unavailable").empty());

  const std::vector<VideoRow> by_helper = rows();
  ASSERT_EQ(by_helper.size(), by_programs.size());
  for (std::size_t i = 0; i < by_helper.size(); ++i) {
    VideoRow want = by_programs[i];
    VideoRow got = by_helper[i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(got.thumbnail, thumbs_->path(got.id, 1));
    // What a new row gets anew each time.
    for (VideoRow* row : {&want, &got}) {
      row->id = 0;
      row->added_at = 0;
      row->thumbnail.clear();
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(images(), programs_images);
  for (const auto& [path, sizes] : images()) {
    for (const auto& [width, height] : sizes) {
      EXPECT_EQ(width, 160) << path;
      EXPECT_EQ(height % 2, 0) << path;
    }
  }
  // The broken file fails with a sentence that names it, like ffprobe's.
  const auto helper_failures = failures();
  ASSERT_EQ(helper_failures.size(), 1u);
  const auto& [path, error] = *helper_failures.begin();
  EXPECT_EQ(path, programs_failures.begin()->first);
  EXPECT_THAT(error, ::testing::StartsWith("ffprobe " + path + ": "));

  // The settings page's report: the helper, with its libraries.
  const mediatools::Report report = scanner_->media_tools(core::Context::background());
  EXPECT_EQ(report.in_use, "helper");
  EXPECT_EQ(report.problem, "");
  EXPECT_FALSE(report.versions.empty());
}

TEST_F(MediaToolsScan, WithoutTheHelperProgramTheScanUsesTheProgramsAndSaysSoOnce) {
  const std::string missing = tmp_.file("nowhere/telvaro-media");
  use_helper(missing);
  add("one.mp4");
  add("two.mkv", fixtures::mkv_with_subtitles_and_chapters());
  run_ok();
  add("three.mp4", fixtures::video_without_audio());
  run_ok();

  EXPECT_EQ(probes(), 3u);
  EXPECT_EQ(stills(), 3u);  // one ffmpeg run per video for its three images
  for (const auto& row : rows()) EXPECT_FALSE(row.thumbnail.empty()) << row.path;
  const auto warnings = records("media helper unavailable: the scan uses ffprobe and ffmpeg");
  ASSERT_EQ(warnings.size(), 1u);
  const std::string problem = "media helper " + missing + ": no such file or directory";
  EXPECT_EQ(warnings[0].attributes.at("error"), problem);
  const mediatools::Report report = scanner_->media_tools(core::Context::background());
  EXPECT_EQ(report.in_use, "programs");
  EXPECT_EQ(report.problem, problem);
}

}  // namespace
}  // namespace telvaro::scanner::test
