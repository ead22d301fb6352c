#include "thumbnail/thumbnail.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "metadata/metadata.hpp"
#include "support/emulation.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace telvaro::thumbnail {
namespace {

using namespace std::chrono_literals;
namespace fixtures = testing::fixtures;
namespace fs = std::filesystem;

// A stand-in for ffmpeg: logs each call's arguments on one line (separated by '|') to `log`,
// then runs `then` with $outputs set to the image paths it was given (the arguments ending in
// .jpg) and $last to the last of them.
std::string fake_ffmpeg(const testing::TempDir& dir, const std::string& then) {
  std::string log = dir.file("calls.log");
  std::string path = dir.write("bin/ffmpeg",
                               "#!/bin/sh\n"
                               "line=''; outputs=''\n"
                               "for a; do line=\"$line$a|\"; last=$a; case $a in *.jpg) "
                               "outputs=\"$outputs $a\";; esac; done\n"
                               "echo \"$line\" >> '" +
                                   log + "'\n" + then + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}
const std::string kWrite = "for o in $outputs; do printf new > \"$o\"; done";

// The names of the files in `folder`, sorted (hidden ones too).
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A call's arguments with each hidden temporary image name ("<dir>/.42-1-Ab3dE9.jpg") written
// as the image it stands for ("<dir>/<42-1>").
std::string with_temporaries_named(const std::string& line) {
  static const std::regex kTemporary(R"(\.(\d+-\d+)-[A-Za-z0-9]{6}\.jpg)");
  return std::regex_replace(line, kTemporary, "<$1>");
}

// The video handed to the generator, open for the time of one call. The fake ffmpeg never
// reads it; the real one reads it through the descriptor.
class Video {
 public:
  explicit Video(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_TRUE(fd_) << path;
  }
  operator int() const { return fd_.get(); }  // NOLINT(google-explicit-constructor)

 private:
  core::Fd fd_;
};

std::vector<std::string> calls(const testing::TempDir& dir) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(dir.file("calls.log")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The seek positions of every call in order (the arguments after -ss).
std::vector<std::string> positions(const testing::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& line : calls(dir)) {
    for (auto at = line.find("-ss|"); at != std::string::npos; at = line.find("-ss|", at)) {
      at += 4;
      out.push_back(line.substr(at, line.find('|', at) - at));
    }
  }
  return out;
}

// Image 1 has no number in its name, and numbers below 1 count as image 1. The folder is
// normalised, so "/var/lib/../thumbs//" becomes "/var/thumbs", and an empty one gives a bare file
// name. The id of 9000000000 does not fit in 32 bits.
TEST(Thumbnail, PathsAreNamedByIdAndImageNumber) {
  struct Case {
    std::string dir;
    std::int64_t id;
    std::int32_t n;
    std::string want;
  } cases[] = {
      {"data/thumbnails", 42, 1, "data/thumbnails/42.jpg"},
      {"data/thumbnails", 42, 2, "data/thumbnails/42-2.jpg"},
      {"data/thumbnails", 42, 0, "data/thumbnails/42.jpg"},
      {"data/thumbnails", 42, -3, "data/thumbnails/42.jpg"},
      {"./thumbs/", 7, 3, "thumbs/7-3.jpg"},
      {"/var/lib/../thumbs//", 9000000000, 1, "/var/thumbs/9000000000.jpg"},
      {"", 5, 1, "5.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Generator("ffmpeg", c.dir, 320, 3).path(c.id, c.n), c.want) << c.dir;
  }
}

TEST(Thumbnail, StillsAreTakenAtEvenIntervalsWithTheExactArguments) {
  struct Case {
    double duration;
    std::int32_t count;
    std::vector<std::string> want;
  } cases[] = {
      {100, 3, {"25.00", "50.00", "75.00"}},
      {0, 3, {"1.00", "1.00", "1.00"}},  // duration unknown
      {2, 3, {"1.00", "1.00", "1.50"}},
      {10, 0, {"5.00"}},  // a count of 0 or less means one image
      {10, -2, {"5.00"}},
      {7, 2, {"2.33", "4.67"}},
      // Known to be one second or shorter: there is no frame at 1.00, keep the real positions.
      {1, 3, {"0.25", "0.50", "0.75"}},
      {0.5, 1, {"0.25"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration << " s, count " << c.count);
    testing::TempDir dir;
    Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 320, c.count);
    auto first =
        gen.generate(core::Context::background(), 42, Video(fixtures::h264_aac_mp4()), c.duration);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, dir.file("thumbs/42.jpg"));
    EXPECT_EQ(positions(dir), c.want);
  }

  // One run for all the images: an input seeking to each position, an output for each.
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 240, 2);
  ASSERT_TRUE(gen.generate(core::Context::background(), 42, Video(fixtures::h264_aac_mp4()), 100));
  ASSERT_EQ(calls(dir).size(), 1u);
  EXPECT_EQ(with_temporaries_named(calls(dir)[0]),
            "-hide_banner|-loglevel|error|-threads|1|-ss|33.33|-i|/proc/self/fd/3|-threads|1|-ss|"
            "66.67|-i|/proc/self/fd/3|-y|-map|0:V:0|-frames:v|1|-vf|scale=240:-2|-q:v|3|" +
                dir.file("thumbs/<42-1>") + "|-map|1:V:0|-frames:v|1|-vf|scale=240:-2|-q:v|3|" +
                dir.file("thumbs/<42-2>") + "|");
  EXPECT_EQ(files_in(dir.file("thumbs")), (std::vector<std::string>{"42-2.jpg", "42.jpg"}));

  // A relative folder that looks like an option reaches ffmpeg as a file; the stored path is
  // unchanged.
  testing::TempDir rel;
  const fs::path cwd = fs::current_path();
  fs::current_path(rel.path());
  Generator dashed(fake_ffmpeg(rel, kWrite), "-thumbs", 240, 1);
  auto made = dashed.generate(core::Context::background(), 7, Video(fixtures::h264_aac_mp4()), 100);
  fs::current_path(cwd);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "-thumbs/7.jpg");
  ASSERT_EQ(calls(rel).size(), 1u);
  EXPECT_EQ(with_temporaries_named(calls(rel)[0]),
            "-hide_banner|-loglevel|error|-threads|1|-ss|50.00|-i|/proc/self/fd/3|-y|-map|0:V:0|"
            "-frames:v|1|-vf|scale=240:-2|-q:v|3|./-thumbs/<7-1>|");
}

TEST(Thumbnail, AHighCountIsMadeFourAtATimeAndStillAllOrNothing) {
  // Each input holds a decoder: one run for every four images.
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 320, 6);
  ASSERT_TRUE(gen.generate(core::Context::background(), 3, Video(fixtures::h264_aac_mp4()), 70));
  ASSERT_EQ(calls(dir).size(), 2u);
  EXPECT_EQ(positions(dir),
            (std::vector<std::string>{"10.00", "20.00", "30.00", "40.00", "50.00", "60.00"}));
  EXPECT_EQ(files_in(dir.file("thumbs")).size(), 6u);

  // The second run fails: the four images of the first are not kept either.
  testing::TempDir failing;
  Generator broken(fake_ffmpeg(failing, kWrite + "; case \"$line\" in *50.00*) exit 1;; esac"),
                   failing.file("thumbs"), 320, 6);
  ASSERT_FALSE(
      broken.generate(core::Context::background(), 3, Video(fixtures::h264_aac_mp4()), 70));
  EXPECT_EQ(calls(failing).size(), 2u);
  EXPECT_TRUE(files_in(failing.file("thumbs")).empty());
}

TEST(Thumbnail, StillsAreSpreadOverThePicturesWhenTheFileRunsLonger) {
  struct Case {
    double duration, video_duration, want;
  } cases[] = {
      {10, 2, 2},       // a subtitle track runs on past the last picture
      {10, 0, 10},      // the video's own time is unknown
      {2, 10, 2},       // a video stream said to run longer than its file
      {0, 3, 0},        // the file's time is unknown: the stills go to one second in
      {100, 100, 100},  // the usual file
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(preview_span(c.duration, c.video_duration), c.want)
        << c.duration << " " << c.video_duration;
  }
}

TEST(Thumbnail, MakesScaledJPEGsWithTheRealFFmpegIntoANewFolder) {
  testing::TempDir dir;
  std::string folder = dir.file("data/thumbnails");  // neither folder exists yet
  Generator gen("ffmpeg", folder, 64, 3);
  auto first = gen.generate(core::Context::background(), 3, Video(fixtures::h264_aac_mp4()), 2.5);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, folder + "/3.jpg");
  for (int n = 1; n <= 3; ++n) {
    auto image = metadata::probe(core::Context::background(), "ffprobe", gen.path(3, n));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->video_codec, "mjpeg");
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 36);
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(Thumbnail, OneRunMakesTheImagesThatARunPerImageMakes) {
  // Each kind of video the scan meets, against ffmpeg run for one still at a time with the
  // same position, size and quality; the cover picture is never taken for the video.
  testing::TempDir dir;
  const std::string log = dir.file("runs.log");
  const std::string counting =
      dir.write("bin/ffmpeg", "#!/bin/sh\necho run >> '" + log + "'\nexec ffmpeg \"$@\"\n");
  ::chmod(counting.c_str(), 0755);
  fixtures::VideoOptions hevc;
  hevc.video_codec = "libx265";
  hevc.seconds = 3;
  fixtures::VideoOptions mpeg4;
  mpeg4.video_codec = "mpeg4";
  mpeg4.width = 176;
  mpeg4.height = 144;
  fixtures::make_video(dir.file("hevc.mkv"), hevc);
  fixtures::make_video(dir.file("mpeg4.avi"), mpeg4);
  const std::string videos[] = {fixtures::h264_aac_mp4(),
                                fixtures::mkv_with_subtitles_and_chapters(),
                                fixtures::video_with_cover(),
                                fixtures::hdr_video(),
                                fixtures::mkv_with_long_subtitle(),
                                dir.file("hevc.mkv"),
                                dir.file("mpeg4.avi")};
  Generator gen(counting, dir.file("thumbs"), 64, 3);
  std::int64_t id = 0;
  for (const auto& video : videos) {
    SCOPED_TRACE(video);
    ++id;
    auto media = metadata::probe(core::Context::background(), "ffprobe", video);
    ASSERT_TRUE(media) << media.error().message();
    const double span = preview_span(media->duration, media->video_duration);
    fs::remove(log);
    auto made = gen.generate(core::Context::background(), id, Video(video), span);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(testing::read_file(log), "run\n");
    for (std::int32_t n = 1; n <= 3; ++n) {
      const std::string single = dir.file("single.jpg");
      auto run =
          core::run_process(core::Context::background(),
                            {"ffmpeg",
                             {"-hide_banner", "-loglevel", "error", "-ss",
                              fmt::format("{:.2f}", seek_position(span, n, 3)), "-i", video,
                              "-frames:v", "1", "-vf", "scale=64:-2", "-q:v", "3", "-y", single}});
      ASSERT_TRUE(run.ok()) << run.output;
      EXPECT_TRUE(testing::read_file(gen.path(id, n)) == testing::read_file(single)) << n;
    }
  }
}

TEST(Thumbnail, ARunThatFailsOnARealFileLeavesNoNewImageAndKeepsTheOldOnes) {
  // A file cut off half-way (a copy still in progress, a broken download): ffmpeg makes the
  // stills before the cut and finds no picture for the one after it.
  testing::TempDir dir;
  fixtures::VideoOptions four;
  four.seconds = 4;
  fixtures::make_video(dir.file("whole.mkv"), four);
  const std::string whole = testing::read_file(dir.file("whole.mkv"));
  const std::string cut = dir.write("cut.mkv", whole.substr(0, whole.size() / 2));
  Generator gen("ffmpeg", dir.file("thumbs"), 64, 3);
  // The whole file makes all three.
  ASSERT_TRUE(gen.generate(core::Context::background(), 1, Video(dir.file("whole.mkv")), 4));

  const std::string first = testing::read_file(gen.path(1, 1));

  auto fresh = gen.generate(core::Context::background(), 2, Video(cut), 4);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().message().starts_with("ffmpeg: no image written to " + gen.path(2, 2)))
      << fresh.error().message();
  EXPECT_TRUE(fresh.error().message().ends_with("File ended prematurely\n)"))
      << fresh.error().message();
  auto again = gen.regenerate(core::Context::background(), 1, Video(cut), 4);
  ASSERT_FALSE(again);
  EXPECT_EQ(files_in(dir.file("thumbs")),
            (std::vector<std::string>{"1-2.jpg", "1-3.jpg", "1.jpg"}));
  // A refresh remakes the first image, which the cut file still has, and the missing third,
  // which it has not: neither changes.
  fs::remove(gen.path(1, 3));
  ASSERT_FALSE(gen.refresh(core::Context::background(), 1, Video(cut), 4));
  EXPECT_EQ(files_in(dir.file("thumbs")), (std::vector<std::string>{"1-2.jpg", "1.jpg"}));
  EXPECT_TRUE(testing::read_file(gen.path(1, 1)) == first);
}

TEST(Thumbnail, AOneSecondVideoGetsAllItsStills) {
  testing::TempDir dir;
  fixtures::VideoOptions one;
  one.seconds = 1;
  one.audio = false;
  std::string video = dir.file("one.mp4");
  fixtures::make_video(video, one);
  Generator gen("ffmpeg", dir.file("thumbs"), 64, 3);
  auto first = gen.generate(core::Context::background(), 1, Video(video), 1.0);
  ASSERT_TRUE(first) << first.error().message();
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(gen.path(1, n))) << n;
}

TEST(Thumbnail, ExistingImagesAreNeverMadeAgain) {
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 320, 3);
  dir.write("thumbs/5.jpg", "old");
  dir.write("thumbs/5-3.jpg", "old");
  auto first = gen.generate(core::Context::background(), 5, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, gen.path(5, 1));
  EXPECT_EQ(positions(dir), std::vector<std::string>{"50.00"});
  EXPECT_EQ(testing::read_file(gen.path(5, 1)), "old");
  EXPECT_EQ(testing::read_file(gen.path(5, 2)), "new");

  fs::remove(dir.file("calls.log"));
  ASSERT_TRUE(gen.generate(core::Context::background(), 5, Video(fixtures::h264_aac_mp4()), 100));
  EXPECT_TRUE(calls(dir).empty());
}

TEST(Thumbnail, RegenerateReplacesOnlyTheVideosOwnImages) {
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 320, 2);
  const std::vector<std::string> own = {"1.jpg", "1-2.jpg", "1-3.jpg", "1-17.jpg"};
  const std::vector<std::string> others = {"10.jpg",  "11-2.jpg", "12-2.jpg", "1-02.jpg",
                                           "1-1.jpg", "1-x.jpg",  "1-2.png",  "21-2.jpg"};
  for (const auto& name : own) dir.write("thumbs/" + name, "old");
  for (const auto& name : others) dir.write("thumbs/" + name, "other");

  auto first = gen.regenerate(core::Context::background(), 1, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::read_file(dir.file("thumbs/1.jpg")), "new");
  EXPECT_EQ(testing::read_file(dir.file("thumbs/1-2.jpg")), "new");
  EXPECT_FALSE(fs::exists(dir.file("thumbs/1-3.jpg")));
  EXPECT_FALSE(fs::exists(dir.file("thumbs/1-17.jpg")));
  for (const auto& name : others) {
    EXPECT_EQ(testing::read_file(dir.file("thumbs/" + name)), "other") << name;
  }
  EXPECT_EQ(calls(dir).size(), 1u);
}

TEST(Thumbnail, ARegenerationThatFailsKeepsTheOldImagesAndLeavesNoNewOnes) {
  // A full disk or a broken file stops the new images part of the way through.
  struct Case {
    std::string what;
    std::string then;
  } cases[] = {
      {"the run fails with the second image half written",
       "set -- $outputs; printf new > \"$1\"; printf half > \"$2\"; exit 1"},
      {"no image is written", "exit 0"},
      {"the run ends well but writes only the first image", "set -- $outputs; printf new > \"$1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    Generator gen(fake_ffmpeg(dir, c.then), dir.file("thumbs"), 320, 2);
    for (std::string name : {"1.jpg", "1-2.jpg", "1-3.jpg"}) dir.write("thumbs/" + name, "old");
    ASSERT_FALSE(
        gen.regenerate(core::Context::background(), 1, Video(fixtures::h264_aac_mp4()), 100));
    EXPECT_EQ(files_in(dir.file("thumbs")),
              (std::vector<std::string>{"1-2.jpg", "1-3.jpg", "1.jpg"}));
    for (const auto& name : files_in(dir.file("thumbs"))) {
      EXPECT_EQ(testing::read_file(dir.file("thumbs/" + name)), "old") << name;
    }
  }
}

TEST(Thumbnail, RegeneratingLeavesTheModesOfFilesOtherThreadsCreateAlone) {
  // The umask belongs to the whole process: a file another thread creates while the images
  // are made (a database journal, an NFO file, a poster) must get the umask as it is.
  const mode_t old_mask = ::umask(022);
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 320, 3);
  std::atomic<bool> done{false};
  std::atomic<int> created{0}, wrong{0};
  std::jthread creator([&] {
    const std::string file = dir.file("other-thread-file");
    while (!done.load()) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) wrong.fetch_add(1);
      ::close(fd);
      ::unlink(file.c_str());
      created.fetch_add(1);
    }
  });
  for (int round = 0; round < 150; ++round) {
    ASSERT_TRUE(
        gen.regenerate(core::Context::background(), 1, Video(fixtures::h264_aac_mp4()), 100));
  }
  done = true;
  creator.join();
  ::umask(old_mask);
  EXPECT_GT(created.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << created.load() << " files";
  // The images are as readable as those ffmpeg creates itself.
  for (int n = 1; n <= 3; ++n) {
    struct stat st {};
    ASSERT_EQ(::stat(gen.path(1, n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644) << n;
  }
}

TEST(Thumbnail, FailuresQuoteFFmpegAndMakeNoneOfTheMissingImages) {
  testing::TempDir dir;
  // Fails after writing every image but the last; the first image was there before.
  std::string failing = fake_ffmpeg(dir,
                                    "for o in $outputs; do [ \"$o\" = \"$last\" ] || printf new > "
                                    "\"$o\"; done; printf 'cannot seek\\n' >&2; exit 1");
  Generator gen(failing, dir.file("thumbs"), 320, 3);
  dir.write("thumbs/8.jpg", "old");
  auto r = gen.generate(core::Context::background(), 8, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpeg: exit status 1 (cannot seek\n)");
  EXPECT_EQ(files_in(dir.file("thumbs")), std::vector<std::string>{"8.jpg"});
  EXPECT_EQ(testing::read_file(gen.path(8, 1)), "old");
  EXPECT_EQ(positions(dir), (std::vector<std::string>{"50.00", "75.00"}));

  // The program cannot be started; then set_binary points the same generator at a working one.
  Generator missing("telvaro-no-ffmpeg", dir.file("thumbs"), 320, 1);
  if (testing::kSpawnReportsExecFailures) {
    auto none =
        missing.generate(core::Context::background(), 9, Video(fixtures::h264_aac_mp4()), 100);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "ffmpeg: exec: \"telvaro-no-ffmpeg\": executable file not found in $PATH ()");
    EXPECT_TRUE(none.error().is(core::ErrorKind::not_exist));
  }
  missing.set_binary(fake_ffmpeg(dir, kWrite));
  EXPECT_TRUE(
      missing.generate(core::Context::background(), 9, Video(fixtures::h264_aac_mp4()), 100));

  // The real ffmpeg on a file it cannot read.
  Generator real("ffmpeg", dir.file("thumbs"), 320, 1);
  auto bad = real.generate(core::Context::background(), 10, Video(fixtures::corrupt_mkv()), 0);
  ASSERT_FALSE(bad);
  const auto& msg = bad.error().message();
  EXPECT_EQ(msg.rfind("ffmpeg: exit status 1 (", 0), 0u) << msg;
  EXPECT_NE(msg.find("Invalid data found when processing input\n)"), std::string::npos) << msg;
}

TEST(Thumbnail, AnFFmpegThatComplainsAtLengthIsQuotedByTheEndsOfItsComplaint) {
  const std::string complain =
      "echo 'first: cannot seek'; yes 'error while decoding MB 12 34' | head -c 50000000; echo; "
      "echo 'last: giving up'; ";
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, complain + "exit 1"), dir.file("thumbs"), 320, 1);
  auto failed = gen.generate(core::Context::background(), 1, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(failed);
  const std::string& message = failed.error().message();
  EXPECT_TRUE(message.starts_with("ffmpeg: exit status 1 (first: cannot seek\n"))
      << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with("\nlast: giving up\n)")) << message.substr(message.size() - 80);
  EXPECT_LE(message.size(), core::kDiagnosticLimit + 30);

  // Complaints are no failure: the image is made.
  gen.set_binary(fake_ffmpeg(dir, complain + kWrite));
  auto made = gen.generate(core::Context::background(), 2, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_TRUE(made) << made.error().message().substr(0, 200);
  EXPECT_EQ(testing::read_file(*made), "new");
}

TEST(Thumbnail, AnInterruptedRunLeavesNoPartOfAnImage) {
  // A failing, killed or cancelled ffmpeg may have written part of the image (a full disk, a
  // stopped scan). Kept, it would pass for a finished image on every later run.
  // The last one is cancelled once it has written its half.
  for (std::string then : {"printf half > \"$last\"; exit 1", "printf half > \"$last\"; kill -9 $$",
                           "printf half > \"$last\"; : > \"$0.running\"; exec sleep 30"}) {
    SCOPED_TRACE(then);
    testing::TempDir dir;
    Generator gen(fake_ffmpeg(dir, then), dir.file("thumbs"), 320, 1);
    core::CancelSource source;
    auto canceller = testing::cancel_once_exists(source, dir.file("bin/ffmpeg.running"));
    ASSERT_FALSE(gen.generate(source.context(), 5, Video(fixtures::h264_aac_mp4()), 100));
    EXPECT_TRUE(files_in(dir.file("thumbs")).empty());
    gen.set_binary(fake_ffmpeg(dir, kWrite));
    ASSERT_TRUE(gen.generate(core::Context::background(), 5, Video(fixtures::h264_aac_mp4()), 100));
    EXPECT_EQ(testing::read_file(gen.path(5, 1)), "new");
  }
}

TEST(Thumbnail, AnFFmpegOverItsTimeLimitFailsAndLeavesNoImage) {
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, "printf half > \"$last\"; exec sleep 30"), dir.file("thumbs"), 320,
                2);
  gen.set_time_limit(300ms);
  auto r = gen.generate(core::Context::background(), 5, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::deadline_exceeded));
  EXPECT_EQ(r.error().message(), "ffmpeg: timed out after 0.3s ()");
  EXPECT_TRUE(files_in(dir.file("thumbs")).empty());
  EXPECT_EQ(calls(dir).size(), 1u);  // the limit is that of the one run for both images

  // A regeneration over its limit keeps the old images.
  for (std::string name : {"5.jpg", "5-2.jpg"}) dir.write("thumbs/" + name, "old");
  ASSERT_FALSE(
      gen.regenerate(core::Context::background(), 5, Video(fixtures::h264_aac_mp4()), 100));
  EXPECT_EQ(files_in(dir.file("thumbs")), (std::vector<std::string>{"5-2.jpg", "5.jpg"}));
  EXPECT_EQ(testing::read_file(gen.path(5, 2)), "old");
  for (std::string name : {"5.jpg", "5-2.jpg"}) fs::remove(dir.file("thumbs/" + name));

  // A limit of zero or below is none.
  gen.set_binary(fake_ffmpeg(dir, kWrite));
  for (auto limit : {0ms, -1ms}) {
    gen.set_time_limit(limit);
    ASSERT_TRUE(gen.generate(core::Context::background(), 5, Video(fixtures::h264_aac_mp4()), 100))
        << limit.count();
    fs::remove(gen.path(5, 1));
  }
}

TEST(Thumbnail, AnImageFFmpegDidNotWriteIsAFailure) {
  testing::TempDir dir;
  // The real ffmpeg exits 0 without writing anything when the position lies past the end: a
  // 2.5 s video whose recorded duration is wrong.
  Generator real("ffmpeg", dir.file("thumbs"), 64, 1);
  auto past_end =
      real.generate(core::Context::background(), 4, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message().rfind("ffmpeg: no image written to " + real.path(4, 1), 0),
            0u)
      << past_end.error().message();

  Generator silent(fake_ffmpeg(dir, "printf 'odd\\n'"), dir.file("thumbs"), 64, 2);
  auto r = silent.generate(core::Context::background(), 6, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpeg: no image written to " + silent.path(6, 1) + " (odd\n)");
  EXPECT_EQ(calls(dir).size(), 1u);
}

TEST(Thumbnail, TheFolderMustBeCreatable) {
  testing::TempDir dir;
  std::string file = dir.write("blocker", "x");
  Generator gen(fake_ffmpeg(dir, kWrite), file + "/thumbs", 320, 1);
  auto r = gen.generate(core::Context::background(), 1, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");
  EXPECT_FALSE(fs::exists(dir.file("calls.log")));
}

TEST(Thumbnail, CancellationKillsFFmpeg) {
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, ": > \"$0.running\"; sleep 30"), dir.file("thumbs"), 320, 3);
  core::CancelSource source;
  auto canceller = testing::cancel_once_exists(source, dir.file("bin/ffmpeg.running"));
  auto r = gen.generate(source.context(), 1, Video(fixtures::h264_aac_mp4()), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::cancelled));
  EXPECT_EQ(r.error().message(), "ffmpeg: signal: killed ()");
  EXPECT_EQ(calls(dir).size(), 1u);
}

TEST(Thumbnail, TheScansImagesAreMadeInTheBackgroundAndARequestsAsTheServerRuns) {
  // The scheduling policy, field 41 of /proc/PID/stat (SCHED_IDLE is 5, the usual one 0).
  testing::TempDir dir;
  const std::string policy = dir.file("policy");
  Generator gen(fake_ffmpeg(dir, "set -- $(sed 's/.*) //' /proc/$$/stat); eval echo \\${39} > '" +
                                     policy + "'; " + kWrite),
                dir.file("thumbs"), 320, 1);
  const auto ctx = core::Context::background();
  const std::string& video = fixtures::h264_aac_mp4();
  // The calls as the scan and a request make them, with their default priorities.
  struct Case {
    const char* what;
    std::function<core::Result<std::string>()> call;
    std::string policy;
  } cases[] = {
      {"generate", [&] { return gen.generate(ctx, 1, Video(video), 100); }, "5\n"},
      {"refresh", [&] { return gen.refresh(ctx, 1, Video(video), 100); }, "5\n"},
      {"regenerate", [&] { return gen.regenerate(ctx, 1, Video(video), 100); }, "0\n"},
      {"generate for a request",
       [&] { return gen.generate(ctx, 1, Video(video), 100, core::Priority::normal); }, "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.file("thumbs"));
    ASSERT_TRUE(c.call());
    EXPECT_EQ(testing::read_file(policy), c.policy);
  }
}

TEST(Thumbnail, ManyVideosAtOnce) {
  testing::TempDir dir;
  Generator gen(fake_ffmpeg(dir, kWrite), dir.file("thumbs"), 320, 3);
  // The replacement is a second file: rewriting the script others are running would make their
  // exec fail with "text file busy", which is not what this test is about.
  testing::TempDir other;
  const std::string replacement = fake_ffmpeg(other, kWrite);
  std::vector<int> failed(8, 0);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        if (w == 0) gen.set_binary(replacement);
        if (!gen.generate(core::Context::background(), 100 + w, Video(fixtures::h264_aac_mp4()),
                          60))
          failed[w] = 1;
      });
    }
  }
  EXPECT_EQ(std::count(failed.begin(), failed.end(), 1), 0);
  for (int w = 0; w < 8; ++w) {
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(gen.path(100 + w, n)));
  }
}

}  // namespace
}  // namespace telvaro::thumbnail
