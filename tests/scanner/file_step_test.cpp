// The file step of a scan: the failure memory, unchanged and changed files, the upsert that keeps
// what the user set, preview image failures; and the quick hash and root test.

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <random>

#include "harness.hpp"
#include "metadata/metadata.hpp"
#include "thumbnail/thumbnail.hpp"

namespace telvaro::scanner::test {
namespace {

// Gives the expected value independently of quick_hash. Two digits per byte keep leading zeros, so
// the 32 bytes of SHA-256 make 64 characters.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum;
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum.data(), &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

// Up to 1 MiB the whole file is hashed. Above that it is the first MiB followed by the last, and
// the two overlap while the file is smaller than 2 MiB. At 3 MiB + 5, the 1048581 bytes in the
// middle are left out, so a change there with the same size does not alter the hash.
TEST(QuickHash, HashesTheHeadAndForLargerFilesTheTail) {
  constexpr std::size_t kMiB = 1048576;
  testing::TempDir tmp;
  // A fixed seed gives the same file contents on each run.
  std::mt19937 rng(7);
  struct Case {
    std::size_t size;
    std::function<std::string(const std::string&)> fed;  // the bytes the digest must see
  } cases[] = {
      {0, [](const std::string&) { return std::string(); }},
      {1000, [](const std::string& all) { return all; }},
      {kMiB, [](const std::string& all) { return all; }},
      // One byte over: the head, then everything from byte 1 to the end again.
      {kMiB + 1, [](const std::string& all) { return all.substr(0, kMiB) + all.substr(1); }},
      {3 * kMiB + 5,
       [](const std::string& all) { return all.substr(0, kMiB) + all.substr(all.size() - kMiB); }},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string path = tmp.write("f" + std::to_string(c.size), bytes);
    auto hash = quick_hash(path, static_cast<std::int64_t>(c.size));
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, sha256_hex(c.fed(bytes))) << c.size;
    EXPECT_EQ(hash->size(), 64u);
  }
  auto missing = quick_hash(tmp.file("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::not_exist));
}

// A plain prefix test would wrongly accept /media/tvshow for /media/tv. The path is also
// normalised first: /media/tv/../movies/a.mkv is really /media/movies/a.mkv and lies outside. The
// root itself belongs, and an empty set of roots contains nothing.
TEST(BelongsToSuccessfulRoot, ComparesWholePathElements) {
  struct Case {
    std::string path;
    std::set<std::string> roots;
    bool want;
  } cases[] = {
      {"/media/tv/a.mkv", {"/media/tv"}, true},
      {"/media/tv/a.mkv", {"/media/tv2"}, false},
      {"/media/tvshow/a.mkv", {"/media/tv"}, false},
      {"/media/tv/s1/e1.mkv", {"/other", "/media/tv"}, true},
      {"/media/tv", {"/media/tv"}, true},
      {"/media/tv/../movies/a.mkv", {"/media/tv"}, false},
      {"/x/a.mkv", {"/"}, true},
      {"/media/tv/a.mkv", {}, false},
      {"relative/a.mkv", {"/media"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(belongs_to_successful_root(c.path, c.roots), c.want) << c.path;
  }
}

using Process = ScannerHarness;

// Takes size and modification time from lstat, which describes a symbolic link itself and not its
// target. The time is in whole seconds, so two writes within one second differ here only if the
// size does.
FileInfo facts(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_size, st.st_mtim.tv_sec};
}

TEST_F(Process, RemembersAProbeFailureAndSkipsTheUnchangedFileForSixHours) {
  std::string path = add("broken.mkv", fixtures::corrupt_mkv());
  auto first = scanner_->process_file(core::Context::background(), path, facts(path));
  ASSERT_TRUE(first.error);
  EXPECT_FALSE(first.stored);
  EXPECT_THAT(first.error->message(), ::testing::HasSubstr("ffprobe " + path));
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE ignored=0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos"), 0);

  // The steps build on each other, and probes_after is the running total, starting from the one
  // probe above. Two hours is within the six-hour memory, so the total stays at 1; the later steps
  // each cause one more probe, up to 4.
  struct Step {
    std::string what;
    std::function<void()> before;
    std::size_t probes_after;
  } steps[] = {
      {"unchanged two hours later",
       [&] { exec("UPDATE scan_errors SET failed_at=failed_at-7200"); }, 1},
      {"seven hours later", [&] { exec("UPDATE scan_errors SET failed_at=failed_at-7*3600"); }, 2},
      {"changed size at once", [&] { std::ofstream(path, std::ios::app) << "more bytes"; }, 3},
      {"marked as ignored", [&] { exec("UPDATE scan_errors SET ignored=1"); }, 4},
  };
  for (const auto& step : steps) {
    step.before();
    // The facts are read afresh in each round, otherwise the appended bytes would go unnoticed.
    auto result = scanner_->process_file(core::Context::background(), path, facts(path));
    EXPECT_EQ(probes(), step.probes_after) << step.what;
    EXPECT_FALSE(result.stored) << step.what;
  }
  // Failing again puts an ignored problem back on the list, with the file's new facts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE ignored=0 AND size=" +
                  std::to_string(facts(path).size)),
            1);

  // Once the file probes well, its failure is forgotten.
  add("broken.mkv", fixtures::h264_aac_mp4());
  // The new content has new facts, so the remembered failure no longer matches and the file is
  // probed.
  auto fixed = scanner_->process_file(core::Context::background(), path, facts(path));
  EXPECT_FALSE(fixed.error) << fixed.error->message();
  EXPECT_TRUE(fixed.stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
}

TEST_F(Process, AChangedFileKeepsWhatTheUserSetAndAnUnchangedOneOnlyItsParsedName) {
  std::string path = add("Show.S01E02.1080p.mp4");
  run_ok();
  ASSERT_EQ(rows().size(), 1u);
  VideoRow before = rows()[0];
  EXPECT_EQ(before.title, "Show.S01E02.1080p");
  // ffprobe names the MP4 format with a list that begins with "mov", and the first name is the one
  // stored.
  EXPECT_EQ(before.container, "mov");
  EXPECT_EQ(before.parsed_series, "Show");
  EXPECT_EQ(before.hash, *quick_hash(path, before.size));
  EXPECT_TRUE(fs::exists(before.thumbnail));
  for (int n : {1, 2, 3}) EXPECT_TRUE(fs::exists(thumbs_->path(before.id, n))) << n;

  // Unchanged: no tool runs, the parsed name is refreshed, nothing else.
  exec(
      "UPDATE videos SET title='Edited',parsed_series='stale',added_at=5,playback_position=42,"
      "hash='kept'");
  // The tool counters run on across scans, so the next checks compare with these values.
  const auto probed = probes(), made = stills();
  run_ok();
  EXPECT_EQ(probes(), probed);
  EXPECT_EQ(stills(), made);
  VideoRow unchanged = rows()[0];
  EXPECT_EQ(unchanged.parsed_series, "Show");
  // The marker would be overwritten if the unchanged file were hashed again.
  EXPECT_EQ(unchanged.hash, "kept");

  // Changed on disk: new facts, the user's title, added_at and position kept.
  add("Show.S01E02.1080p.mp4", fixtures::mkv_with_subtitles_and_chapters());
  run_ok();
  EXPECT_EQ(probes(), probed + 1);
  VideoRow after = rows()[0];
  // The same id shows that the row was updated in place; deleting and inserting it would lose what
  // refers to the id.
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.title, "Edited");
  EXPECT_EQ(after.added_at, 5);
  EXPECT_EQ(after.playback_position, 42);
  // The container follows the content: the name still ends in .mp4, but the file is now Matroska.
  EXPECT_EQ(after.container, "matroska");
  EXPECT_NE(after.size, before.size);
  EXPECT_EQ(after.hash, *quick_hash(path, after.size));
  EXPECT_EQ(scanner_->status().updated, 1);
}

// What a browser judges a stream by is stored with every scan that reads the file; a row that
// lacks it (probed before it was kept) is filled by a full rescan, not by a scan that skips the
// unchanged file.
TEST_F(Process, StoresTheVideoStreamsProfileLevelPixelFormatAndBitDepth) {
  fixtures::VideoOptions hevc;
  hevc.video_codec = "libx265";
  hevc.pix_fmt = "yuv420p10le";
  hevc.audio_codec = "ac3";
  const auto hevc_file = tmp_.file("hevc10.mkv");
  fixtures::make_video(hevc_file, hevc);
  add("a-hevc10.mkv", hevc_file);
  add("b-h264.mp4");
  run_ok();

  struct Want {
    std::string profile;
    std::optional<std::int32_t> level;
    std::string pix_fmt;
    std::int32_t bit_depth;
  };
  // x264's fastest preset leaves out what High needs; the levels are those of 160x90.
  const Want want[] = {{"Main 10", 30, "yuv420p10le", 10},
                       {"Constrained Baseline", 11, "yuv420p", 8}};
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(stored[i].filename);
      EXPECT_EQ(stored[i].video_profile, want[i].profile);
      EXPECT_EQ(stored[i].video_level, want[i].level);
      EXPECT_EQ(stored[i].pix_fmt, want[i].pix_fmt);
      EXPECT_EQ(stored[i].bit_depth, want[i].bit_depth);
    }
  };
  check("first scan");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);

  // As a row probed before these were kept: the next scan skips the unchanged files.
  exec("UPDATE videos SET video_profile=NULL, video_level=NULL, pix_fmt=NULL, bit_depth=NULL");
  const auto probed = probes();
  run_ok();
  EXPECT_EQ(probes(), probed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE pix_fmt IS NULL"), 2);

  ASSERT_TRUE(scanner_->force_rescan(core::Context::background(), false));
  run_ok();
  EXPECT_EQ(probes(), probed + 2);
  check("full rescan");
}

TEST_F(Process, AFailedPreviewImageStoresTheRowButCountsAsAnError) {
  // Replaces ffmpeg with a command that fails, while ffprobe still works. The scanner must be
  // rebuilt afterwards to take up the changed path.
  cfg_.ffmpeg_path = wrapper("ffmpeg", "", "false");
  rebuild();
  std::string path = add("a.mp4");
  run_ok();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].thumbnail, "");
  // The duration comes from the probe, so the row holds real facts even though its thumbnail is
  // empty.
  EXPECT_GT(rows()[0].duration, 2);
  // One failure leaves two records: a warning for the image, which names the path, and an error
  // for the file.
  ASSERT_EQ(records("thumbnail").size(), 1u);
  EXPECT_EQ(records("thumbnail")[0].level, "WARN");
  EXPECT_EQ(records("thumbnail")[0].attributes["path"], path);
  ASSERT_EQ(records("scan file").size(), 1u);
  EXPECT_EQ(records("scan file")[0].level, "ERROR");
  auto status = scanner_->status();
  EXPECT_EQ(status.errors, 1);
  // The file counts as processed and as an error but not as updated, although its row was stored.
  EXPECT_EQ(status.updated, 0);
  EXPECT_EQ(status.processed, 1);
}

// A subtitle track that runs on past the last picture makes the file longer than its video:
// the stills are spread over the pictures, so none is sought where there is none, and a
// regeneration later (from the stored row) does the same.
TEST_F(Process, APictureEndingBeforeTheFileStillGetsEveryPreviewImage) {
  ASSERT_EQ(cfg_.thumbnail_count, 3);
  const std::string path = add("late subtitle.mkv", fixtures::mkv_with_long_subtitle());
  auto outcome = scanner_->process_file(core::Context::background(), path, facts(path));
  EXPECT_TRUE(outcome.stored);
  EXPECT_FALSE(outcome.error) << outcome.error->message();
  ASSERT_EQ(rows().size(), 1u);
  const VideoRow row = rows()[0];
  EXPECT_NEAR(row.duration, 10, 0.1);
  EXPECT_NEAR(row.video_duration, 2, 0.1);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(thumbs_->path(row.id, n))) << n;
  EXPECT_EQ(row.thumbnail, thumbs_->path(row.id, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
  EXPECT_TRUE(records("thumbnail").empty());

  auto again =
      scanner_->regenerate_thumbnail(core::Context::background(), row.id, path,
                                     thumbnail::preview_span(row.duration, row.video_duration));
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(Process, HostileToolOutputIsStoredAndLoggedWithinBounds) {
  const std::string complaint =
      "echo 'first: cannot find a header'; yes 'Invalid data found when processing input' | "
      "head -c 200000000; echo; echo 'last: giving up'";
  const std::string head = R"(printf '{"format":{"format_name":"matroska","duration":"2"},)"
                           R"("streams":[{"codec_type":"video","codec_name":"h264"},';)";
  const std::string long_text(100'000, 'x');
  struct Case {
    const char* what;
    std::string ffprobe;  // a script in place of ffprobe; empty: the real one
    std::string ffmpeg;   // the same for ffmpeg
    std::string error;    // how the stored failure starts; empty: the row is stored
    std::int64_t subtitles = 0;
    std::string listed = {};  // how the stored failure of a stored row starts; empty: none
  } cases[] = {
      {"200 MB of complaint from a failing ffprobe", "(" + complaint + ") >&2; exit 1", "",
       "exit status 1: first: cannot find a header\nInvalid data found"},
      {"100,000 subtitle tracks",
       head + R"(seq 100000 | sed 's/.*/{"index":&,"codec_type":"subtitle"},/' | tr -d '\n'; )"
              R"(printf '{}]}')",
       "", "report larger than 1 MiB"},
      {"as many tracks as fit in 1 MiB, with names beyond any real one",
       head + R"(printf '{"codec_type":"subtitle","codec_name":")" + long_text +
           R"(","tags":{"title":")" + long_text + R"("}},'; )" +
           R"(seq 20000 | sed 's/.*/{"codec_type":"subtitle"},/' | tr -d '\n'; printf '{}]}')",
       "", "", static_cast<std::int64_t>(metadata::kMaxListEntries)},
      {"200 MB of complaint from a failing ffmpeg", "", "(" + complaint + ") >&2; exit 1", "", 0,
       "preview image: ffmpeg: exit status 1 (first: cannot find a header\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg_.ffprobe_path = wrapper(fmt::format("ffprobe{}", n),
                                c.ffprobe.empty() ? "" : c.ffprobe + "\nexit 0", "ffprobe");
    cfg_.ffmpeg_path =
        wrapper(fmt::format("ffmpeg{}", n), c.ffmpeg.empty() ? "" : c.ffmpeg, "ffmpeg");
    rebuild();
    const std::string path = add(fmt::format("{}.mp4", n++));
    auto outcome = scanner_->process_file(core::Context::background(), path, facts(path));
    EXPECT_EQ(outcome.error.has_value(), !c.error.empty() || !c.ffmpeg.empty())
        << outcome.error->message().substr(0, 300);
    std::string stored_error;
    std::int64_t subtitles = -1;
    std::string subtitle_json;
    (void)db_->query(core::Context::background(), "SELECT error FROM scan_errors WHERE path=?",
                     {path}, [&](const database::Row& r) { stored_error = r.text(0); });
    (void)db_->query(
        core::Context::background(),
        "SELECT json_array_length(subtitle_json),subtitle_json FROM videos WHERE path=?", {path},
        [&](const database::Row& r) {
          subtitles = r.int64(0);
          subtitle_json = r.text(1);
        });
    if (!c.error.empty()) {
      EXPECT_TRUE(stored_error.starts_with("ffprobe " + path + ": " + c.error))
          << stored_error.substr(0, 200);
      EXPECT_LE(stored_error.size(), std::size_t{4096});
      EXPECT_EQ(subtitles, -1) << "no row";
    } else {
      EXPECT_TRUE(stored_error.starts_with(c.listed)) << stored_error.substr(0, 200);
      EXPECT_EQ(stored_error.empty(), c.listed.empty());
      EXPECT_LE(stored_error.size(), std::size_t{4096});
      EXPECT_EQ(subtitles, c.subtitles);
      EXPECT_LT(subtitle_json.size(),
                c.subtitles * 100 + metadata::kMaxNameBytes + metadata::kMaxTitleBytes);
    }
    // Every record logged for the file is of a few kilobytes.
    for (const auto& e : store_->list(0)) {
      for (const auto& [key, value] : e.attributes)
        EXPECT_LE(value.size(), logging::kMaxText) << key;
    }
  }
  ASSERT_FALSE(records("thumbnail").empty());
  const std::string image_error = records("thumbnail").back().attributes["error"];
  EXPECT_TRUE(image_error.starts_with("ffmpeg: exit status 1 (first: cannot find a header\n"))
      << image_error.substr(0, 100);
  EXPECT_TRUE(image_error.ends_with("\nlast: giving up\n)"));
}

}  // namespace
}  // namespace telvaro::scanner::test
