#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include "support/emulation.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using telvaro::testing::program_command;
using telvaro::testing::read_file;
using telvaro::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr std::string_view kDefaultFile =
    "# Telvaro\n"
    "listen_address = \"localhost:8080\"\n"
    "allowed_hosts = []\n"
    "database_path = \"data/library.db\"\n"
    "libraries = []\n"
    "thumbnail_dir = \"data/thumbnails\"\n"
    "thumbnail_width = 480\n"
    "thumbnail_count = 3\n"
    "scan_interval = \"30m0s\"\n"
    "scan_workers = 0\n"
    "watch_libraries = true\n"
    "ffmpeg_path = \"ffmpeg\"\n"
    "ffprobe_path = \"ffprobe\"\n"
    "probe_timeout = \"1m0s\"\n"
    "thumbnail_timeout = \"2m0s\"\n"
    "media_tools = \"helper\"\n"
    "language = \"auto\"\n"
    "active_theme = \"\"\n"
    "preferred_audio_language = \"\"\n"
    "preferred_subtitle_language = \"\"\n"
    "convert_video = false\n"
    "max_conversions = 2\n"
    "conversion_dir = \"data/conversions\"\n"
    "conversion_cache_size = 1024\n"
    "conversion_idle = \"1m0s\"\n"
    "seek_previews = true\n"
    "seek_preview_width = 240\n";

// The program running in `dir`, its standard error going to a file there.
class Program {
 public:
  Program(const TempDir& dir, std::vector<std::string> args) : err_path_(dir.file("stderr.txt")) {
    args = program_command(std::move(args));
    // The pointers lead into the strings of args, which now holds the whole command and stays
    // unchanged until posix_spawn has returned. The null pointer at the end is how the child finds
    // the end of its arguments.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // This takes effect in the child alone, so the test process keeps its own working directory
    // while relative paths such as data/library.db land in the temporary folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // argv[0] is taken as a path, with no search through PATH.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure by its return value and leaves the pid unspecified then; -1
    // tells the destructor that there is no child to kill.
    if (rc != 0) pid_ = -1;
  }
  ~Program() {
    // Once wait() has reaped the child, its pid may belong to another process, so a kill is sent
    // only while status_ is empty.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The wait status, or nothing if the program did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      // WNOHANG gives 0 while the child still runs. A child can be reaped only once, so the status
      // is kept in status_ and later calls return it without asking again.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      // The deadline is tested after the poll, so wait(0ms) still asks once and serves as a check
      // whether the program is running.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // Waits until the program catches SIGINT and SIGTERM (both blocked in its main thread).
  bool wait_until_catching_signals(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!telvaro::testing::kProcShowsSignalMask) {
      // The server catches them before it says it is ready.
      return telvaro::testing::wait_until(
          [&] { return stderr_text().find("msg=\"video library ready\"") != std::string::npos; },
          limit);
    }
    // In the mask, signal n is bit n - 1: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so
    // both bits of 0x4002 must be set.
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    while (std::chrono::steady_clock::now() < deadline) {
      // The file is opened anew in each round, because its text shows the state at the time it is
      // read.
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
          // The label "SigBlk:" is 7 characters long; stoull skips the blank after it and reads
          // the rest as hexadecimal.
          auto mask = std::stoull(line.substr(7), nullptr, 16);
          if ((mask & wanted) == wanted) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::string stderr_text() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True when some program already listens on the loopback port (a server started by hand).
bool port_taken(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a listener lets the connection complete; a refused one means that the port is free.
  // Nothing is sent over it.
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

// True when a server on the loopback port answers GET /health with 200.
bool healthy(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" makes the server end the connection after its reply, which is what ends
    // the recv loop below.
    const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // Without MSG_NOSIGNAL, a server that has already closed the connection could end the test
    // process by SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[256];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // After a failed connect or send the reply is empty, which counts as not healthy.
  return reply.starts_with("HTTP/1.1 200 ");
}

// Puts each outcome in a range of its own, so that one comparison tells them apart: 0 to 255 for a
// normal exit, -1 while running, and for a signal -100 minus its number, as -109 for SIGKILL.
int exit_code(std::optional<int> status) {
  if (!status) return -1;                                    // still running
  if (!WIFEXITED(*status)) return -100 - WTERMSIG(*status);  // killed by a signal
  return WEXITSTATUS(*status);
}

TEST(CommandLine, HelpAndMistakesEndBeforeAnythingIsOpened) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-scan", "-h"}, 0, ""},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-scan=maybe"}, 2, "invalid boolean value \"maybe\" for -scan: parse error"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-defaults"}, 2, "flag needs an argument: -defaults"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Program program(dir, c.args);
    ASSERT_EQ(exit_code(program.wait()), c.status) << c.args[0];
    std::string err = program.stderr_text();
    EXPECT_THAT(err, HasSubstr("-config string")) << c.args[0];
    EXPECT_THAT(err, HasSubstr("path to the TOML configuration (default \"config.toml\")"));
    EXPECT_THAT(err, HasSubstr("scan once and exit"));
    EXPECT_THAT(err, HasSubstr("-defaults string"));
    EXPECT_THAT(err, HasSubstr(c.complaint));
    EXPECT_THAT(err, Not(HasSubstr("level=")));
    EXPECT_FALSE(fs::exists(dir.file("config.toml"))) << c.args[0];
    EXPECT_FALSE(fs::exists(dir.file("data"))) << c.args[0];
  }
}

TEST(OneShot, OptionFormsSelectTheModeAndTheConfigFile) {
  struct Case {
    std::vector<std::string> args;
    std::string config_file;
  };
  // No configuration exists beforehand, so the file that appears shows which path was chosen.
  // Options end at the first plain word: "-verbose" after "ignored" does no harm, though it is an
  // error as an option. The word after --config is its value even when it begins with a dash.
  const std::vector<Case> cases = {
      {{"-scan"}, "config.toml"},
      {{"-scan=true"}, "config.toml"},
      {{"--scan", "-config", "etc/other.toml"}, "etc/other.toml"},
      {{"-config=my.toml", "-scan=1", "ignored", "-verbose"}, "my.toml"},
      {{"--config", "-odd.toml", "-scan=T"}, "-odd.toml"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Program program(dir, c.args);
    EXPECT_EQ(exit_code(program.wait()), 0) << c.args[0];
    EXPECT_EQ(read_file(dir.file(c.config_file)), kDefaultFile) << c.args[0];
    EXPECT_TRUE(fs::exists(dir.file("data/library.db"))) << c.args[0];
  }
}

TEST(StartUp, MalformedConfigurationEndsWithStatusOne) {
  TempDir dir;
  dir.write("config.toml", "language = en\nnonsense\n");
  Program program(dir, {"-scan"});
  ASSERT_EQ(exit_code(program.wait()), 1);
  std::string err = program.stderr_text();
  EXPECT_THAT(err, HasSubstr(" level=ERROR msg=\"load config\" error=\"invalid config line: "
                             "nonsense\"\n"));
  EXPECT_FALSE(fs::exists(dir.file("data/library.db")));
  // The same line went to the log file.
  EXPECT_EQ(read_file(dir.file("data/logs/telvaro.log")), err);
}

// The Debian package installs /etc/telvaro/config.toml: the file the program itself writes on a
// first start, so that the packaged service starts with the same defaults.
TEST(StartUp, ThePackageShipsTheDefaultConfiguration) {
  EXPECT_EQ(read_file(TELVARO_PACKAGE_CONFIG), kDefaultFile);
}

// A packaged service keeps the configuration it saves in its state folder and starts it, the
// first time, from the file the package ships: that file is only ever read, also when it is
// missing or the saved configuration exists already.
TEST(StartUp, AMissingConfigurationStartsFromTheDefaultsFile) {
  const std::string shipped = "# shipped\nlanguage = en\nlibraries = [\"/srv/videos\"]\n";
  std::string seeded(kDefaultFile);
  seeded.replace(seeded.find("libraries = []"), 14, "libraries = [\"/srv/videos\"]");
  seeded.replace(seeded.find("language = \"auto\""), 17, "language = \"en\"");
  struct Case {
    std::string what;
    std::optional<std::string> defaults;  // the shipped file, if there is one
    std::optional<std::string> saved;     // the configuration already there, if any
    int status;
    std::string config_after;  // empty: no configuration file
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {"first start", shipped, std::nullopt, 0, seeded, ""},
      {"saved settings stay", shipped, "language = en\n", 0, "language = en\n", ""},
      {"no shipped file", std::nullopt, std::nullopt, 0, std::string(kDefaultFile), ""},
      {"broken shipped file", "nonsense\n", std::nullopt, 1, "",
       "etc/shipped.toml: invalid config line: nonsense"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.defaults) dir.write("etc/shipped.toml", *c.defaults);
    if (c.saved) dir.write("state/config.toml", *c.saved);
    Program program(dir, {"-scan", "-config", "state/config.toml", "-defaults=etc/shipped.toml"});
    ASSERT_EQ(exit_code(program.wait()), c.status) << c.what << "\n" << program.stderr_text();
    EXPECT_THAT(program.stderr_text(), HasSubstr(c.complaint)) << c.what;
    if (c.config_after.empty()) {
      EXPECT_FALSE(fs::exists(dir.file("state/config.toml"))) << c.what;
    } else {
      EXPECT_EQ(read_file(dir.file("state/config.toml")), c.config_after) << c.what;
    }
    if (c.defaults) {
      EXPECT_EQ(read_file(dir.file("etc/shipped.toml")), *c.defaults) << c.what;
    }
  }
}

TEST(StartUp, UnopenableDatabaseEndsWithStatusOne) {
  TempDir dir;
  dir.write("config.toml", "database_path = \"dbdir\"\n");
  // A folder at the database path cannot be opened as a database file.
  fs::create_directory(dir.file("dbdir"));
  Program program(dir, {});
  ASSERT_EQ(exit_code(program.wait()), 1);
  EXPECT_THAT(program.stderr_text(), HasSubstr(" level=ERROR msg=\"open database\" error="));
}

// A catalogue that a newer release has changed is not touched: this program cannot know what it
// changed.
TEST(StartUp, ACatalogueOfANewerReleaseEndsWithStatusOneAndStaysAsItWas) {
  TempDir dir;
  dir.write("config.toml", "database_path = \"library.db\"\n");
  {
    auto db = telvaro::database::open(dir.file("library.db"), 0);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->execute(telvaro::core::Context::background(), "PRAGMA user_version = 99"));
  }
  const std::string before = read_file(dir.file("library.db"));
  Program program(dir, {"-scan"});
  ASSERT_EQ(exit_code(program.wait()), 1);
  EXPECT_THAT(program.stderr_text(),
              HasSubstr(" level=ERROR msg=\"open database\" error=\"open database library.db: "
                        "migrate: the catalogue is at version 99, newer than this program knows"));
  EXPECT_EQ(read_file(dir.file("library.db")), before);
  EXPECT_FALSE(fs::exists(dir.file("library.db.bak-v99")));
}

TEST(StartUp, WithoutALogFolderEverythingStillReachesStandardError) {
  TempDir dir;
  // A plain file in this place keeps the log folder from being created.
  dir.write("data/logs", "a file where the folder should be");
  dir.write("config.toml", "scan_workers = many\n");
  Program program(dir, {});
  ASSERT_EQ(exit_code(program.wait()), 1);
  std::string err = program.stderr_text();
  EXPECT_THAT(err, HasSubstr("msg=\"load config\" error=\"config scan_workers: strconv.ParseInt: "
                             "parsing \\\"many\\\": invalid syntax\"\n"));
  EXPECT_THAT(err, Not(HasSubstr("mkdir")));  // the missing file itself is not reported
}

// A save of the settings writes its new file beside the configuration and renames it into
// place; a kill -9 in between leaves the new file behind. The next start removes such files,
// and nothing else: names of another form, folders and links stay.
TEST(StartUp, RemovesWhatUnfinishedSettingsSavesLeftBesideTheConfiguration) {
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".site.toml.tmp-a1B2c3", true},    // the form a save writes
      {".site.toml.tmp-ZZZZZZ", true},    //
      {".site.toml.tmp-a1B2c", false},    // five random characters
      {".site.toml.tmp-a1B2c3d", false},  // seven
      {".site.toml.tmp-a1_2c3", false},   // not a letter or digit
      {"site.toml.tmp-a1B2c3", false},    // not hidden
      {".other.toml.tmp-a1B2c3", false},  // another file's
      {".site.toml.bak", false},         {".site.toml.tmp-", false},
  };
  TempDir dir;
  dir.write("etc/site.toml", "language = \"en\"\n");
  for (const auto& c : cases) dir.write("etc/" + c.name, "leftover");
  fs::create_directory(dir.file("etc/.site.toml.tmp-fold3r"));
  dir.write("elsewhere.txt", "kept");
  fs::create_symlink(dir.file("elsewhere.txt"), dir.file("etc/.site.toml.tmp-l1nk00"));
  // A configuration that is a link: its saves write beside the link's target.
  dir.write("real/linked.toml", "language = \"en\"\n");
  dir.write("real/.linked.toml.tmp-q9Q9q9", "leftover");
  fs::create_symlink(dir.file("real/linked.toml"), dir.file("etc/linked.toml"));

  for (const std::string config : {"etc/site.toml", "etc/linked.toml"}) {
    Program program(dir, {"-scan", "-config", config});
    ASSERT_EQ(exit_code(program.wait()), 0) << config;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir.file("etc/" + c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir.file("etc/.site.toml.tmp-fold3r")));
  EXPECT_TRUE(fs::is_symlink(dir.file("etc/.site.toml.tmp-l1nk00")));
  EXPECT_EQ(read_file(dir.file("elsewhere.txt")), "kept");
  EXPECT_FALSE(fs::exists(dir.file("real/.linked.toml.tmp-q9Q9q9")));
  EXPECT_EQ(read_file(dir.file("etc/site.toml")), "language = \"en\"\n");
  EXPECT_EQ(read_file(dir.file("real/linked.toml")), "language = \"en\"\n");
  EXPECT_THAT(read_file(dir.file("data/logs/telvaro.log")),
              HasSubstr("msg=\"removed unfinished configuration save\" "
                        "path=etc/.site.toml.tmp-a1B2c3\n"));
}

TEST(Server, FirstStartThenSignals) {
  // The default configuration listens on localhost:8080, which a running server may hold.
  if (port_taken(8080)) GTEST_SKIP() << "localhost:8080 is in use by another program";
  TempDir dir;
  Program program(dir, {"-scan=false"});
  ASSERT_TRUE(program.wait_until_catching_signals());
  EXPECT_EQ(read_file(dir.file("config.toml")), kDefaultFile);
  EXPECT_TRUE(fs::exists(dir.file("data/library.db")));
  EXPECT_TRUE(fs::exists(dir.file("data/logs/telvaro.log")));
  // Serving on the default port until a signal comes.
  EXPECT_TRUE(telvaro::testing::wait_until([&] { return healthy(8080) || program.wait(0ms); }));
  // The wait above also succeeds when the program has ended, so this line makes sure that it was
  // the health check that succeeded.
  EXPECT_FALSE(program.wait(0ms));
  // A burst of interrupts: the first starts the shutdown, the others must not kill the process.
  program.signal(SIGTERM);
  program.signal(SIGINT);
  program.signal(SIGTERM);
  EXPECT_EQ(exit_code(program.wait()), 0);
}

TEST(Server, InterruptEndsWithStatusZero) {
  TempDir dir;
  // Port 0 lets the system pick a free port, so this test runs even where 8080 is taken.
  dir.write("config.toml", "listen_address = \"127.0.0.1:0\"\n");
  Program program(dir, {"--", "-scan"});  // "--" ends the options: server mode
  ASSERT_TRUE(program.wait_until_catching_signals());
  program.signal(SIGINT);
  EXPECT_EQ(exit_code(program.wait()), 0);
}

}  // namespace
