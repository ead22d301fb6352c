/*
 * Checks the media helper process against the ffprobe and ffmpeg programs, whose results serve as
 * the expected values. Most tests build a HelperPool from the fixture's setup(), wrap it in
 * HelperTools together with the fixture's Programs, and hand over descriptors the test opened
 * itself. The count from pool.started() is the witness: it stays at 1 while one helper survives
 * and reaches 2 once a killed helper has been replaced. Timeouts, crashes and cancellation are
 * provoked with a pipe that never delivers a video. The remaining tests cover how a helper program
 * is found, and how a scan falls back to the programs when it does not work.
 */
#include "mediatools/helper.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "logging/logging.hpp"
#include "mediatools/programs.hpp"
#include "mediatools/selection.hpp"
#include "metadata/metadata.hpp"
#include "support/fixtures.hpp"
#include "support/media_helper.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "thumbnail/thumbnail.hpp"

namespace telvaro::mediatools {
namespace {

using namespace std::chrono_literals;
namespace fixtures = telvaro::testing::fixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed open is recorded as a test failure but does not stop the test, so the caller goes on
// with an empty Fd. The mode 0644 counts only when the flags hold O_CREAT.
core::Fd open_file(const std::string& path, int flags = O_RDONLY) {
  // O_CLOEXEC is added whatever the caller asks for, so the programs these tests start do not
  // inherit the descriptor by accident through exec.
  core::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// The width and height of an image, as ffprobe reads them.
std::pair<int, int> image_size(const std::string& path) {
  // With csv=p=0 ffprobe prints the bare values without a section name, in the form
  // "mjpeg,160,90", which is what the scan below takes apart.
  auto run = core::run_process(core::Context::background(),
                               {"ffprobe",
                                {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height", "-of", "csv=p=0", path}});
  EXPECT_TRUE(run.ok()) << path << ": " << run.output;
  int width = 0, height = 0;
  // The scan stores at most 31 characters of the codec name, which leaves the last of the 32 bytes
  // for the terminator.
  char codec[32] = {};
  // Three conversions mean that the codec and both sizes were read. With fewer, the test has
  // already failed and a size that was not read stays 0.
  EXPECT_EQ(std::sscanf(run.output.c_str(), "%31[^,],%d,%d", codec, &width, &height), 3)
      << run.output;
  // ffprobe reports a JPEG image under the codec name mjpeg, so this is the check that the image
  // is a JPEG.
  EXPECT_STREQ(codec, "mjpeg") << path;
  return {width, height};
}

// googletest builds a new fixture object for each test, so no temporary directory, log store or
// Programs object is shared between two tests.
class MediaTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture handler is given store_, which records() reads back, while the text handler
    // inside it writes to a null sink and so keeps the test output quiet.
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(
        std::make_shared<logging::TextHandler>(std::make_shared<testing::NullSink>(),
                                               logging::Level::info),
        store_));
  }

  // The default limits of 30 s are far above what the small fixtures need, so a test that wants a
  // timeout passes its own short ones. It reads log_, which SetUp fills, so call it from a test
  // body.
  HelperSetup setup(std::chrono::nanoseconds probe_limit = 30s,
                    std::chrono::nanoseconds still_limit = 30s) const {
    HelperSetup s;
    s.program = testing::media_helper_program(tmp_);
    s.confinement = helper_confinement(testing::kLimitHelperMemory);
    s.probe_limit = probe_limit;
    s.still_limit = still_limit;
    s.log = log_;
    return s;
  }

  // Returns copies in the order the store lists them, so the result stays as it was when more is
  // logged afterwards.
  std::vector<logging::Entry> records(std::string_view prefix) const {
    std::vector<logging::Entry> out;
    for (auto& e : store_->list(0)) {
      if (e.message.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  // A pipe the helper reads its "video" from: it waits there until the test writes or kills.
  struct Stall {
    // The write end has to stay open for as long as the helper should wait: once it is closed, the
    // reader sees the end of the file instead of blocking.
    core::Fd read, write;
  };
  static Stall stall() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {core::Fd(fds[0]), core::Fd(fds[1])};
  }

  testing::TempDir tmp_;
  std::shared_ptr<logging::Store> store_ = std::make_shared<logging::Store>(1000);
  logging::Logger log_;
  Programs programs_;
};

// Each file is read twice, by the programs and by the helper, and the two results are compared
// member by member. Nothing about the files is written down here, so a new fixture needs only a
// new entry in the list.
TEST_F(MediaTools, TheHelperGivesTheFactsFFprobeGivesForEveryKindOfFile) {
  HelperPool pool(setup());
  HelperTools helper(pool, programs_, {});
  const std::string* kinds[] = {
      &fixtures::h264_aac_mp4(),          &fixtures::mkv_with_subtitles_and_chapters(),
      &fixtures::video_without_audio(),   &fixtures::hdr_video(),
      &fixtures::video_with_cover(),      &fixtures::mkv_with_text_tracks(),
      &fixtures::mkv_with_long_subtitle()};
  for (const std::string* path : kinds) {
    SCOPED_TRACE(*path);
    const core::Fd file = open_file(*path);
    // The programs' answer is the reference. Both readings get the same open descriptor one after
    // the other, so the second must cope with whatever file offset the first one left.
    auto want = programs_.probe(core::Context::background(), file.get(), *path);
    auto got = helper.probe(core::Context::background(), file.get(), *path);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->container, want->container);
    // Durations and the frame rate are compared for exact equality, not nearness: the helper has
    // to arrive at the very same floating-point value as the programs.
    EXPECT_EQ(got->duration, want->duration);
    EXPECT_EQ(got->video_duration, want->video_duration);
    EXPECT_EQ(got->bitrate, want->bitrate);
    EXPECT_EQ(got->video_codec, want->video_codec);
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    EXPECT_EQ(got->fps, want->fps);
    EXPECT_EQ(got->hdr, want->hdr);
    // Track lists are compared in their stored JSON form, which covers the members and their order
    // in one string and prints readably on a mismatch.
    EXPECT_EQ(metadata::audio_json(got->audio_tracks), metadata::audio_json(want->audio_tracks));
    EXPECT_EQ(metadata::subtitle_json(got->subtitle_tracks),
              metadata::subtitle_json(want->subtitle_tracks));
    EXPECT_EQ(metadata::chapters_json(got->chapters), metadata::chapters_json(want->chapters));
  }
  // One helper answered every file in turn.
  EXPECT_EQ(pool.started(), 1);

  // A file that is no video fails with a sentence that names it, and the helper goes on.
  const std::string& corrupt = fixtures::corrupt_mkv();
  const core::Fd file = open_file(corrupt);
  auto refused = helper.probe(core::Context::background(), file.get(), corrupt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("ffprobe " + corrupt + ": "));
  // A message longer than the bare prefix shows that a cause follows the file's name. Its wording
  // is left open.
  EXPECT_GT(refused.error().message().size(), ("ffprobe " + corrupt + ": ").size());
  const core::Fd good = open_file(fixtures::h264_aac_mp4());
  EXPECT_TRUE(helper.probe(core::Context::background(), good.get(), fixtures::h264_aac_mp4()));
  // Still 1 after a refused file and a good one: a refusal is an ordinary answer and must not cost
  // the helper its life.
  EXPECT_EQ(pool.started(), 1);
}

// The helper writes into descriptors opened here, while the programs write to paths of their own,
// and the images of both are then measured with ffprobe. Only the sizes are compared, not the
// bytes.
TEST_F(MediaTools, StillsAreJPEGsOfTheProgramsSizeInTheFilesTheCallerOpened) {
  HelperPool pool(setup());
  HelperTools helper(pool, programs_, {});
  struct Case {
    const std::string* video;
    // Scaling a 160x90 picture to these widths gives no whole height: 120 gives 67.5 and 97 gives
    // about 54.6. That makes the rounding visible, which must agree with the programs and end on
    // an even number.
    std::int32_t width;
  } cases[] = {{&fixtures::h264_aac_mp4(), 120}, {&fixtures::video_with_cover(), 97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.video);
    const core::Fd video = open_file(*c.video);
    std::vector<core::Fd> outputs;
    std::vector<Still> stills;
    std::vector<Still> by_program;
    for (double at : {0.5, 1.0, 1.5}) {
      const std::string out = tmp_.file(fmt::format("helper-{}-{}.jpg", c.width, at));
      // The Fd objects in outputs own the files and must outlive the call to helper.stills(),
      // because a Still carries the bare descriptor number. Growing the vector moves the owners
      // but leaves the numbers as they are.
      outputs.push_back(open_file(out, O_WRONLY | O_CREAT | O_TRUNC));
      stills.push_back({at, outputs.back().get(), out, {}});
      // The programs get -1 in place of a descriptor, so for them the path alone says where the
      // image goes.
      by_program.push_back({at, -1, tmp_.file(fmt::format("ffmpeg-{}-{}.jpg", c.width, at)), {}});
    }
    auto made = helper.stills(core::Context::background(), video.get(), stills, c.width);
    ASSERT_TRUE(made) << made.error().message();
    auto want = programs_.stills(core::Context::background(), video.get(), by_program, c.width);
    ASSERT_TRUE(want) << want.error().message();
    // Both lists were filled in the same loop, so entry i stands for the same moment of the video
    // in each.
    for (std::size_t i = 0; i < stills.size(); ++i) {
      EXPECT_EQ(image_size(stills[i].path), image_size(by_program[i].path));
      EXPECT_EQ(image_size(stills[i].path).first, c.width);
      EXPECT_EQ(image_size(stills[i].path).second % 2, 0);
    }
  }
}

// Starts a helper directly, without a pool, and reads its state from /proc while it is alive. The
// checks on /proc have to come before the helper is ended, since its entries vanish with the
// process.
TEST_F(MediaTools, AHelperAnswersWithItsLibrariesAndRunsConfinedInItsOwnGroup) {
  const HelperSetup s = setup();
  auto helper = Helper::start(core::Context::background(), s);
  ASSERT_TRUE(helper) << helper.error().message();
  std::vector<std::string> names;
  for (const auto& [name, version] : (*helper)->versions()) {
    names.push_back(name);
    EXPECT_THAT(version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+")) << name;
  }
  // Further libraries may be reported as well; these three have to be among them.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"libavcodec", "libavformat", "libswscale"}));
  const int pid = (*helper)->pid();
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string all((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  // With this flag set, the kernel grants the process and its children no new privileges through
  // exec, such as those of a set-user-ID program.
  EXPECT_THAT(all, HasSubstr("NoNewPrivs:\t1"));
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  std::string text((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
  // The line in /proc shows the soft and the hard limit side by side. Both must equal the
  // constant, so the process cannot raise its own soft limit again.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        fmt::format("Max file size +{0} +{0} +bytes", kHelperFileSize)));
  EXPECT_THAT(text, ::testing::ContainsRegex("Max core file size +0 +0 +bytes"));
  // An address space of 0 in the confinement means that no such limit is expected, so the check is
  // left out then.
  if (s.confinement.address_space != 0) {
    EXPECT_THAT(text, ::testing::ContainsRegex(
                          fmt::format("Max address space +{0} +{0} +bytes", kHelperAddressSpace)));
  }
  // A group id equal to the process id makes the helper the leader of its own group, so a signal
  // to that group does not reach the test program.
  EXPECT_EQ(::getpgid(pid), pid);
  // Ending it leaves no process behind.
  helper->reset();
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that was
  // not waited for would still count, so this also shows that reset() reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
}

// Each case has its own pool, so the count of started helpers begins at 0 and must end at 2: the
// helper that was killed and its successor.
TEST_F(MediaTools, ARequestOverItsLimitKillsTheHelperWithTodaysMessageAndANewOneTakesTheNext) {
  struct Case {
    std::string name;
    bool probe;
    std::string message;
  } cases[] = {
      {"probe", true, "ffprobe /videos/slow.mkv: timed out after 0.3s: no diagnostic output"},
      // The stills of a video share one limit, as the stills of one ffmpeg run do.
      {"stills", false, "ffmpeg: timed out after 0.3s ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperPool pool(setup(300ms, 300ms));
    HelperTools helper(pool, programs_, {});
    // Nothing is written to this pipe, so the request cannot finish and the limit of 300 ms has to
    // end it. The paths under /videos merely label the request in the message.
    Stall slow = stall();
    const std::string out = tmp_.file(c.name + ".jpg");
    const core::Fd output = open_file(out, O_WRONLY | O_CREAT | O_TRUNC);
    // Two stills are asked for, yet the message must speak of 0.3 s and not of 0.6 s, since the
    // limit covers the request as a whole.
    const Still stills[] = {{1, output.get(), out, {}}, {2, output.get(), out, {}}};
    const auto started = std::chrono::steady_clock::now();
    const auto failure =
        c.probe
            ? helper.probe(core::Context::background(), slow.read.get(), "/videos/slow.mkv").error()
            : helper.stills(core::Context::background(), slow.read.get(), stills, 160).error();
    EXPECT_EQ(failure.message(), c.message);
    EXPECT_TRUE(failure.is(core::ErrorKind::deadline_exceeded));
    // Only a lower bound is checked: the helper must not be ended early. An upper bound would make
    // the test depend on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The next file gets a new helper.
    const core::Fd good = open_file(fixtures::h264_aac_mp4());
    auto probed = helper.probe(core::Context::background(), good.get(), fixtures::h264_aac_mp4());
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_EQ(probed->width, 160);
    EXPECT_EQ(pool.started(), 2);
  }
}

TEST_F(MediaTools, AHelperThatDiesMidRequestFailsThatFileAloneWithASentence) {
  HelperPool pool(setup());
  HelperTools helper(pool, programs_, {});
  // The helper this call will use, to be killed while it reads.
  auto first = pool.take(core::Context::background());
  ASSERT_TRUE(first) << first.error().message();
  const int pid = (*first)->pid();
  // Giving the helper back makes it the idle one that the probe below takes, so the process id
  // noted above belongs to the process that serves the request.
  pool.give_back(std::move(*first));

  Stall stuck = stall();
  // A single byte is enough to observe the helper: it goes from unread to read once the helper
  // starts on the file.
  ASSERT_EQ(::write(stuck.write.get(), "x", 1), 1);
  std::thread killer([&] {
    // Once the helper has taken the byte it is inside the request, waiting for more.
    testing::wait_until([&] {
      // FIONREAD gives the number of bytes waiting in the pipe. The start value of -1 keeps the
      // condition false until the call has really stored a 0.
      int unread = -1;
      return ::ioctl(stuck.write.get(), FIONREAD, &unread) == 0 && unread == 0;
    });
    ::kill(pid, SIGKILL);
  });
  auto crashed = helper.probe(core::Context::background(), stuck.read.get(), "/videos/evil.mkv");
  // Join before any ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  killer.join();
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(),
            "ffprobe /videos/evil.mkv: the media helper ended while reading the file (signal: "
            "killed): no diagnostic output");
  // The helper was killed by a signal, but nobody cancelled the request, so the error must not
  // look like a cancellation to the caller.
  EXPECT_FALSE(crashed.error().is(core::ErrorKind::cancelled));

  const core::Fd good = open_file(fixtures::h264_aac_mp4());
  EXPECT_TRUE(helper.probe(core::Context::background(), good.get(), fixtures::h264_aac_mp4()));
  EXPECT_EQ(pool.started(), 2);
}

TEST_F(MediaTools, CancellingARequestKillsTheHelperAndFailsAsCancelled) {
  HelperPool pool(setup());
  HelperTools helper(pool, programs_, {});
  Stall stuck = stall();
  core::CancelSource source;
  std::thread cancel([&] {
    // Waiting for the first start makes sure that the cancellation meets a request already under
    // way, not one that is yet to begin.
    testing::wait_until([&] { return pool.started() == 1; });
    source.cancel();
  });
  auto stopped = helper.probe(source.context(), stuck.read.get(), "/videos/a.mkv");
  // The thread is joined before the ASSERT, which may leave the test early.
  cancel.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(core::ErrorKind::cancelled)) << stopped.error().message();
}

TEST_F(MediaTools, AMissingOrBrokenHelperLeavesTheScanToTheProgramsAndSaysSoOnce) {
  // One Selection serves both cases and the recovery at the end, so what it remembers about one
  // program must not leak into the next set_program().
  Selection selection(log_);
  const std::string broken = tmp_.write("bin/broken-helper", "#!/bin/sh\nexit 3\n");
  ::chmod(broken.c_str(), 0755);
  struct Case {
    std::string name;
    std::string program;
    bool tools;           // the scan still gets helper tools (the program exists)
    std::string problem;  // what the log and the settings page say
  } cases[] = {
      {"missing", tmp_.file("no/telvaro-media"), false,
       "media helper " + tmp_.file("no/telvaro-media") + ": no such file or directory"},
      {"broken", broken, true,
       "media helper " + broken +
           ": ended before it answered (exit status 3): no diagnostic "
           "output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store keeps the warnings of earlier cases, so the new one is counted from here.
    const std::size_t before = records("media helper unavailable").size();
    selection.set_program(c.program, testing::kLimitHelperMemory);
    // Two scans, with two files each where tools are given, would produce several warnings if the
    // problem were logged at every attempt. Exactly one is expected.
    for (int scan = 0; scan < 2; ++scan) {
      auto scan_tools = selection.for_scan("helper", programs_, 30s, 30s);
      // A missing program is noticed at once and yields no tools. The broken one exists, so tools
      // are handed out and its failure shows when they are used.
      ASSERT_EQ(scan_tools != nullptr, c.tools);
      if (scan_tools) {
        // Every file is still probed, by ffprobe.
        for (int file = 0; file < 2; ++file) {
          const core::Fd video = open_file(fixtures::h264_aac_mp4());
          auto probed = scan_tools->tools->probe(core::Context::background(), video.get(),
                                                 fixtures::h264_aac_mp4());
          ASSERT_TRUE(probed) << probed.error().message();
          EXPECT_EQ(probed->width, 160);
        }
      }
    }
    const auto warnings = records("media helper unavailable");
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back().attributes.at("error"), c.problem);
    const Report report = selection.report(core::Context::background(), "helper", 30s);
    EXPECT_EQ(report.in_use, "programs");
    EXPECT_EQ(report.problem, c.problem);
    // Asking for the report tells the problem again but must not log it again.
    EXPECT_EQ(records("media helper unavailable").size(), before + 1);
  }

  // A helper that starts again is in use, with its versions, and the problem is gone.
  selection.set_program(testing::media_helper_program(tmp_), testing::kLimitHelperMemory);
  const Report working = selection.report(core::Context::background(), "helper", 30s);
  EXPECT_EQ(working.in_use, "helper");
  EXPECT_EQ(working.problem, "");
  EXPECT_FALSE(working.versions.empty());
  // The programs, when chosen, are what is in use.
  EXPECT_EQ(selection.report(core::Context::background(), "programs", 30s).in_use, "programs");
  // With the programs chosen there are no helper tools to hand out, and this null is not
  // accompanied by a problem.
  EXPECT_EQ(selection.for_scan("programs", programs_, 30s, 30s), nullptr);
}

TEST_F(MediaTools, ThePreviewsOfAVideoAreOneSetThatTakesItsPlaceWhole) {
  HelperPool pool(setup());
  HelperTools helper(pool, programs_, {});
  const std::string dir = tmp_.file("thumbs");
  thumbnail::Generator thumbs("ffmpeg", dir, 160, 3);
  // Lists everything in the directory, so a leftover temporary file would show up too. The order
  // of a directory listing is unspecified, hence the sort.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const core::Fd good = open_file(fixtures::h264_aac_mp4());
  // The generator was made for 3 images, and the id 7 names them: the first is 7.jpg without a
  // number, the others are 7-2.jpg and 7-3.jpg. The returned path is that of the first.
  auto made = thumbs.generate(core::Context::background(), 7, good.get(), 2.5,
                              core::Priority::background, &helper);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir + "/7.jpg");
  EXPECT_THAT(listing(), ::testing::ElementsAre("7-2.jpg", "7-3.jpg", "7.jpg"));
  const std::string before = testing::read_file(dir + "/7.jpg");

  // A set that fails leaves the old images as they were and nothing of its own.
  const core::Fd bad = open_file(fixtures::corrupt_mkv());
  auto failed = thumbs.regenerate(core::Context::background(), 7, bad.get(), 2.5,
                                  core::Priority::background, &helper);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("ffmpeg: "));
  EXPECT_THAT(listing(), ::testing::ElementsAre("7-2.jpg", "7-3.jpg", "7.jpg"));
  EXPECT_EQ(testing::read_file(dir + "/7.jpg"), before);

  // Only the missing one is made, and a regeneration replaces all three.
  std::filesystem::remove(dir + "/7-2.jpg");
  ASSERT_TRUE(thumbs.generate(core::Context::background(), 7, good.get(), 2.5,
                              core::Priority::background, &helper));
  EXPECT_EQ(testing::read_file(dir + "/7.jpg"), before);
  ASSERT_TRUE(thumbs.regenerate(core::Context::background(), 7, good.get(), 2.5,
                                core::Priority::background, &helper));
  EXPECT_THAT(listing(), ::testing::ElementsAre("7-2.jpg", "7-3.jpg", "7.jpg"));
  // One helper made all the sets, the failed one in between included.
  EXPECT_EQ(pool.started(), 1);
}

TEST(FindHelper, TakesTheChosenProgramElseTheOneBesideThisProgramElsePath) {
  testing::TempDir dir;
  const std::string program = dir.write("bin/telvaro-media", "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  // An argument that is a path is taken as it stands, without a search.
  EXPECT_EQ(find_helper(program).value(), program);
  const auto missing = find_helper(dir.file("none/telvaro-media"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "media helper " + dir.file("none/telvaro-media") + ": no such file or directory");
  // A bare name without a slash is looked up on PATH, which is why this message differs from the
  // one for a missing path.
  const auto unnamed = find_helper("telvaro-no-such-helper");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(),
            "media helper: \"telvaro-no-such-helper\" not found in $PATH");
  // This test program has no helper beside it; the one on PATH is found. No other thread runs
  // while PATH changes here.
  const char* path = std::getenv("PATH");
  // The value is copied because setenv may invalidate the string that getenv pointed to.
  const std::string saved = path ? path : "";
  ::setenv("PATH", (dir.file("bin") + ":" + saved).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // The directory put in front holds a file with the default name, so the search must stop there
  // whatever the rest of PATH offers.
  EXPECT_EQ(find_helper().value(), dir.file("bin") + "/telvaro-media");
  ::setenv("PATH", dir.file("empty").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  const auto nowhere = find_helper();
  ::setenv("PATH", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // PATH has been restored by now, so a failure here does not leave later tests with the changed
  // one.
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), StartsWith("media helper: telvaro-media not found in "));
}

}  // namespace
}  // namespace telvaro::mediatools
