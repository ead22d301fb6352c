// -scan with the real program: a library of real videos scanned once into the database, and a
// scan stopped by a terminate signal ending with status 1.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "main/program.hpp"
#include "server.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using telvaro::testing::read_file;
using telvaro::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace fixtures = telvaro::testing::fixtures;

// Starts the program in `dir` with standard error going to dir/stderr.txt; returns its pid.
pid_t start(const TempDir& dir, std::vector<std::string> args) {
  args = telvaro::testing::program_command(std::move(args));
  // These pointers lead into the strings of args, which must not change before posix_spawn has
  // returned; the null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string err = dir.file("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when the program did not end by itself within the limit (it is killed).
int wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A program ended by a signal gives -1 as well. The status 1 expected after SIGTERM therefore
    // proves that the program handled the signal and exited by itself.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

std::string config_with(const TempDir& dir, const std::string& extra) {
  // The extra text follows the last line directly, so it must consist of whole lines, each with
  // its own line end.
  return "libraries = [\"" + dir.file("lib") + "\"]\nthumbnail_count = 1\nscan_workers = 2\n" +
         extra;
}

TEST(OneShotScan, ScansTheLibraryIntoTheDatabaseAndEndsWithStatusZero) {
  TempDir dir;
  // One video lies directly in the library and the other in a subfolder with a space in its name,
  // so files=2 is reached only if the scan goes into folders.
  fs::create_directories(dir.file("lib/season 1"));
  fs::copy_file(fixtures::h264_aac_mp4(), dir.file("lib/season 1/Show.S01E01.mp4"));
  fs::copy_file(fixtures::mkv_with_subtitles_and_chapters(), dir.file("lib/film.mkv"));
  dir.write("config.toml", config_with(dir, ""));

  // The program has ended when wait_exit returns 0, so its log is complete and the database is
  // opened below with no scan still writing to it.
  ASSERT_EQ(wait_exit(start(dir, {"-scan"})), 0) << read_file(dir.file("stderr.txt"));
  std::string err = read_file(dir.file("stderr.txt"));
  EXPECT_THAT(err, HasSubstr("msg=\"scan complete\" files=2 updated=2 removed=0 elapsed="));

  auto db = telvaro::database::open(dir.file("data/library.db"));
  ASSERT_TRUE(db) << db.error().message();
  std::vector<std::string> rows;
  auto listed = (*db)->query(telvaro::core::Context::background(),
                             "SELECT path,thumbnail FROM videos ORDER BY path", {},
                             [&](const telvaro::database::Row& r) {
                               rows.push_back(r.text(0));
                               // The thumbnail folder is left at its relative default, so the
                               // stored path is resolved against the folder the program ran in.
                               EXPECT_TRUE(fs::exists(dir.path() / r.text(1))) << r.text(1);
                             });
  ASSERT_TRUE(listed);
  EXPECT_THAT(rows, ::testing::ElementsAre(dir.file("lib/film.mkv"),
                                           dir.file("lib/season 1/Show.S01E01.mp4")));
}

TEST(OneShotScan, ATerminateSignalCancelsTheScanWithStatusOne) {
  TempDir dir;
  fs::create_directories(dir.file("lib"));
  fs::copy_file(fixtures::h264_aac_mp4(), dir.file("lib/a.mp4"));
  // A probe that hangs until it is killed, telling its pid first.
  std::string pids = dir.file("probe.pids");
  // exec puts sleep in the place of the shell under the same pid, so the pid written to the file
  // is that of the process that hangs, and killing it leaves no sleep behind.
  std::string probe =
      dir.write("slow-ffprobe", "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 60\n");
  ::chmod(probe.c_str(), 0755);
  dir.write("config.toml", config_with(dir, "ffprobe_path = \"" + probe + "\"\n"));

  pid_t pid = start(dir, {"-scan"});
  // The file appears when the shell opens it, its pid a moment later: wait for the pid.
  auto written = [&] {
    // For a missing file file_size returns the largest value, which is above 0 too; only the error
    // code, read after the call, tells that case from a written pid.
    std::error_code ec;
    return fs::file_size(pids, ec) > 0 && !ec;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // From here on a probe is known to be running, so the signal arrives in the middle of the scan
  // and not before or after it.
  ASSERT_TRUE(written());
  ::kill(pid, SIGTERM);
  ASSERT_EQ(wait_exit(pid), 1);

  std::string err = read_file(dir.file("stderr.txt"));
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=scan error=\"context canceled\"\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("scan complete")));
  int probe_pid = 0;
  std::ifstream(pids) >> probe_pid;
  ASSERT_GT(probe_pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but was
  // not yet reaped still counts as existing, so the probe must be gone entirely by now.
  EXPECT_NE(::kill(probe_pid, 0), 0) << "the probe was left running";
}

// A -scan stopped by a terminate signal while it makes the preview images has stored every
// row; the server started afterwards makes the images a moment after start-up without a scan
// and without probing anything again.
TEST(OneShotScan, ImagesAStoppedScanLeftAreMadeByTheServerAfterStartUp) {
  TempDir dir;
  fs::create_directories(dir.file("lib"));
  fs::copy_file(fixtures::h264_aac_mp4(), dir.file("lib/a.mp4"));
  fs::copy_file(fixtures::video_without_audio(), dir.file("lib/b.mp4"));
  const std::string probes = dir.file("probes");
  const std::string probe = dir.write(
      "counting-ffprobe", "#!/bin/sh\necho $$ >> '" + probes + "'\nexec ffprobe \"$@\"\n");
  const std::string images = dir.file("image.pids");
  const std::string hang =
      dir.write("hanging-ffmpeg", "#!/bin/sh\necho $$ >> '" + images + "'\nexec sleep 60\n");
  ::chmod(probe.c_str(), 0755);
  ::chmod(hang.c_str(), 0755);
  const std::string tools = "ffprobe_path = \"" + probe + "\"\n";
  dir.write("config.toml", config_with(dir, tools + "ffmpeg_path = \"" + hang + "\"\n"));

  pid_t pid = start(dir, {"-scan"});
  auto written = [&] {
    std::error_code ec;
    return fs::file_size(images, ec) > 0 && !ec;
  };
  EXPECT_TRUE(telvaro::testing::wait_until(written));
  ::kill(pid, SIGTERM);
  ASSERT_EQ(wait_exit(pid), 1) << read_file(dir.file("stderr.txt"));

  auto db = telvaro::database::open(dir.file("data/library.db"), 0);
  ASSERT_TRUE(db) << db.error().message();
  auto count = [&](const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE((*db)->query_one(telvaro::core::Context::background(), sql, {},
                                 [&](const telvaro::database::Row& r) { n = r.int64(0); }));
    return n;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE thumbnail=''"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
  const std::string probed = read_file(probes);

  telvaro::testing::RunningServer server(
      dir, config_with(dir, tools + "scan_interval = \"0s\"\nwatch_libraries = false\n"));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // The pass's last line is written after its last row: waiting for the rows alone would race it.
  const std::string made = "msg=\"missing previews made\" videos=2 errors=0";
  EXPECT_TRUE(telvaro::testing::wait_until([&] {
    return server.stderr_text().find(made) != std::string::npos;
  })) << server.stderr_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE thumbnail<>''"), 2);
  EXPECT_THAT(server.stderr_text(), ::testing::Not(HasSubstr("scan complete")));
  EXPECT_EQ(read_file(probes), probed);
  const auto status = server.scan_status_when_idle();
  EXPECT_EQ(status["phase"], "complete");
  EXPECT_EQ(status["thumbnails_done"], 2);
  EXPECT_EQ(status["discovered"], 0);
}

}  // namespace
