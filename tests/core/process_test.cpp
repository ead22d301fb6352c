#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/fd.hpp"
#include "support/emulation.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace telvaro::core {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, bool separate = false,
                 const Context& ctx = Context::background(), Priority priority = Priority::normal) {
  Command command{"sh", {"-c", script}, separate};
  command.priority = priority;
  return run_process(ctx, command);
}

// A program in the background is started by other means than one at the normal priority; what
// it gets must be the same.
constexpr Priority kPriorities[] = {Priority::normal, Priority::background};
const char* name(Priority priority) {
  return priority == Priority::normal ? "normal priority" : "background";
}

// The fields of /proc/PID/stat after the program's name, from the state on (field 3).
std::vector<std::string> stat_fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in(std::string(line.substr(line.rfind(") ") + 2)));
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

// Every run reaps its child: the test process has no child left, running or zombie.
void expect_no_children() {
  // waitpid returns 0 for a child still running and its id for a zombie. Only -1 with ECHILD means
  // there is none, so errno is cleared first to rule out an old value.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The order can hold only if both streams share one pipe; with two pipes the reader could not tell
// which line came first.
TEST(Process, CombinedOutputKeepsTheOrderOfWriting) {
  auto r = sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
  ASSERT_TRUE(r.ok()) << r.failure->message();
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.exit_code, 0);
  expect_no_children();
}

TEST(Process, SeparateStreamsDoNotBlockEachOther) {
  // 1 MB on standard error before a single line on standard output: far more than a pipe holds,
  // so reading only one stream at a time would hang.
  auto r = sh("head -c 1000000 /dev/zero >&2; echo done; head -c 300000 /dev/zero >&2", true);
  ASSERT_TRUE(r.ok()) << r.failure->message();
  EXPECT_EQ(r.output, "done\n");
  // Both bursts are counted, 1,000,000 bytes before the line and 300,000 after it.
  EXPECT_EQ(r.errors.size(), 1300000u);
}

TEST(Process, LargeOutputArrivesWhole) {
  auto r = run_process(Context::background(), {"head", {"-c", "5000000", "/dev/urandom"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), 5000000u);
}

TEST(Process, OutputBeyondTheLimitStopsTheProgram) {
  for (bool separate : {false, true}) {
    // yes never ends by itself, so the run returns only if passing the limit of 1 << 20 =
    // 1,048,576 bytes kills it. One round floods standard output, the other standard error.
    Command endless{"sh", {"-c", separate ? "yes >&2" : "yes"}, separate, 1 << 20};
    auto r = run_process(Context::background(), endless);
    ASSERT_FALSE(r.ok()) << separate;
    EXPECT_TRUE(r.failure->is(ErrorKind::too_large)) << r.failure->message();
    EXPECT_EQ(r.failure->message(), "read output of sh: output exceeds 1048576 bytes");
    // The limit covers both streams together, and the bytes that went over it are not kept.
    EXPECT_LE(r.output.size() + r.errors.size(), 1u << 20);
    expect_no_children();
  }
  // Exactly the limit is fine.
  auto exact =
      run_process(Context::background(), {"head", {"-c", "1048576", "/dev/zero"}, false, 1 << 20});
  ASSERT_TRUE(exact.ok()) << exact.failure->message();
  EXPECT_EQ(exact.output.size(), 1u << 20);
}

TEST(Process, ComplaintsAreKeptByTheirEndsWhileTheProgramRunsOn) {
  // 20 MB of complaint between the line that says what happened and the one that says why it
  // stopped: far beyond the kept 4 KiB, and no reason to stop the program.
  const std::string complain =
      "echo 'cannot read header'; yes 'decoding error at frame 12' | head -c 20000000; "
      "echo; echo 'conversion failed'";
  struct Case {
    const char* what;
    bool separate;
    std::string script;
    std::size_t output_limit;
    std::string output;  // empty: the shared output holds the complaint
    std::string failure;
  } cases[] = {
      {"on standard error, apart from the report", true, "(" + complain + ") >&2; echo report",
       1000, "report\n", ""},
      {"on standard error, with a failure", true, "(" + complain + ") >&2; exit 3", 0, "",
       "exit status 3"},
      {"in the shared output", false, complain + "; exit 1", 1000, "", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command command{"sh", {"-c", c.script}, c.separate, c.output_limit};
    command.diagnostic_limit = 4096;
    auto r = run_process(Context::background(), command);
    EXPECT_EQ(r.failure ? r.failure->message() : "", c.failure);
    const std::string& kept = c.separate ? r.errors : r.output;
    if (c.separate) {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_LE(kept.size(), 4096u);
    EXPECT_TRUE(kept.starts_with("cannot read header\ndecoding error")) << kept.substr(0, 60);
    EXPECT_TRUE(kept.ends_with("\nconversion failed\n")) << kept.substr(kept.size() - 60);
    EXPECT_NE(kept.find(" bytes left out "), std::string::npos);
    expect_no_children();
  }
  // The report itself is still held to its limit.
  Command endless{"sh", {"-c", "echo complaint >&2; yes"}, true, 1 << 20};
  endless.diagnostic_limit = 4096;
  auto r = run_process(Context::background(), endless);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.failure->is(ErrorKind::too_large)) << r.failure->message();
  EXPECT_LE(r.errors.size(), 4096u);
  expect_no_children();
}

TEST(Process, ArgumentsReachTheProgramVerbatimAndStdinIsEmpty) {
  // No shell is involved, so $HOME, the quotes and the semicolon must arrive as plain text. printf
  // repeats its format for each argument, and the empty last one shows as the second bar at the
  // end.
  auto r = run_process(Context::background(),
                       {"printf", {"%s|", "a b", "$HOME", "'q'", "; rm -rf x", ""}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a b|$HOME|'q'|; rm -rf x||");

  // cat reads until end of input and would hang here if it inherited an open terminal or pipe.
  auto cat = run_process(Context::background(), {"cat", {}});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat.output, "");
}

TEST(Process, TheProgramGetsNoDescriptorBeyondItsStandardStreams) {
  // Libraries open descriptors without close-on-exec (the network library's sockets among
  // them); a program started while the server runs must not hold its connections open.
  int loose[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, loose), 0);
  for (Priority priority : kPriorities) {
    SCOPED_TRACE(name(priority));
    auto r = sh("ls /proc/$$/fd", false, Context::background(), priority);
    ASSERT_TRUE(r.ok()) << r.failure->message();
    EXPECT_EQ(r.output, "0\n1\n2\n");
  }
  ::close(loose[0]);
  ::close(loose[1]);
}

TEST(Process, HandedDescriptorsArriveInOrderAndReadTheFileTheyOpened) {
  testing::TempDir dir;
  const std::string first = dir.write("first", "one");
  const std::string second = dir.write("second", "two");
  // Opened with close-on-exec as every descriptor of the server is; one of them on 3 already,
  // where a copy onto itself would keep that flag.
  Fd a(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  Fd b(::open(second.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a && b);
  if (b.get() != 3 && a.get() != 3) {
    ASSERT_GE(::dup3(b.get(), 3, O_CLOEXEC), 0);
    b.reset(3);
  }
  // Once opened, the path may name another file: the program still reads the one handed over.
  std::filesystem::rename(first, dir.file("moved"));
  dir.write("first", "impostor");
  Command command{"sh",
                  {"-c", "cat \"$1\" \"$2\"; ls /proc/$$/fd", "sh", descriptor_operand(0),
                   descriptor_operand(1)}};
  command.descriptors = {b.get(), a.get()};
  for (Priority priority : kPriorities) {
    SCOPED_TRACE(name(priority));
    command.priority = priority;
    auto r = run_process(Context::background(), command);
    ASSERT_TRUE(r.ok()) << r.failure->message() << r.output;
    EXPECT_EQ(r.output, "twoone0\n1\n2\n3\n4\n");
  }
  EXPECT_EQ(descriptor_operand(0), "/proc/self/fd/3");
  // Ours stay open and unchanged.
  EXPECT_NE(::fcntl(a.get(), F_GETFD), -1);
  EXPECT_NE(::fcntl(b.get(), F_GETFD), -1);
}

TEST(Process, EndingsAreReportedAsStatusOrSignal) {
  // An exit code of -1 marks a program ended by a signal; signal is 0 for one that exited by
  // itself. In the scripts $$ is the shell's own id, so it kills itself.
  struct Case {
    std::string script;
    std::string failure;  // empty: success
    int exit_code;
    int signal;
  } cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 1", "exit status 1", 1, 0},
      {"echo partial; exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok());
      // status() gives the same outcome as a result without the output, for callers that only pass
      // on success or failure.
      EXPECT_TRUE(r.status());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure->message(), c.failure);
      EXPECT_TRUE(r.failure->is(ErrorKind::other));
      EXPECT_EQ(r.status().error().message(), c.failure);
    }
  }
  // Output written before a failing exit is still delivered.
  EXPECT_EQ(sh("echo partial; exit 3").output, "partial\n");
  expect_no_children();
}

TEST(Process, ProgramsThatCannotStartAreNamedWithTheReason) {
  if (!testing::kSpawnReportsExecFailures) GTEST_SKIP() << "the emulator cannot report them";
  testing::TempDir dir;
  std::string plain = dir.write("not-executable", "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);

  struct Case {
    std::string program;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"telvaro-no-such-program",
       R"(exec: "telvaro-no-such-program": executable file not found in $PATH)",
       ErrorKind::not_exist},
      {"/no/such/ffprobe", "fork/exec /no/such/ffprobe: no such file or directory",
       ErrorKind::not_exist},
      {plain, "fork/exec " + plain + ": permission denied", ErrorKind::permission},
  };
  for (const auto& c : cases) {
    for (Priority priority : kPriorities) {
      SCOPED_TRACE(c.program + ", " + name(priority));
      Command command{c.program, {"-version"}};
      command.priority = priority;
      auto r = run_process(Context::background(), command);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure->message(), c.message);
      EXPECT_TRUE(r.failure->is(c.kind));
      EXPECT_EQ(r.output, "");
    }
  }
  expect_no_children();
}

TEST(Process, CancellingKillsTheProgramAndEverythingItStarted) {
  // The background sleep keeps the output pipe open: only killing the whole group ends the run.
  for (Priority priority : kPriorities) {
    for (std::string script : {"sleep 30", "sleep 30 & sleep 30"}) {
      SCOPED_TRACE(script + ", " + name(priority));
      testing::TempDir dir;
      const std::string running = dir.file("running");
      CancelSource source;
      auto canceller = testing::cancel_once_exists(source, running);
      auto start = std::chrono::steady_clock::now();
      auto r =
          sh("echo started; : > '" + running + "'; " + script, false, source.context(), priority);
      // Far below the sleep: the run ended because of the kill, not because sleep finished.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.failure->is(ErrorKind::cancelled));
      EXPECT_EQ(r.failure->message(), "signal: killed");
      EXPECT_EQ(r.signal, SIGKILL);
      EXPECT_EQ(r.output, "started\n");
      expect_no_children();
    }
  }
}

TEST(Process, AProgramOverItsTimeLimitIsKilledWithWhatItStarted) {
  // Each writes the ids of its processes first; the last one closes its output and goes on.
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"sleeps", "sleep 30"},
      {"a background program holds the output", "sleep 30 & echo $! >>\"$0\"; sleep 30"},
      {"runs on without output", "exec >/dev/null 2>&1; sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string pids = dir.file("pids");
    // The argument after the script becomes $0 in sh -c, so the scripts can append process ids to
    // the file without quoting its path into their text.
    Command command{"sh", {"-c", "echo $$ >>\"$0\"; echo started; " + c.script, pids}};
    command.time_limit = 300ms;
    auto r = run_process(Context::background(), command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->message(), "timed out after 0.3s");
    EXPECT_TRUE(r.failure->is(ErrorKind::deadline_exceeded));
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.output.rfind("started\n", 0), 0u) << r.output;
    expect_no_children();
    // A background sleep is not a child of the test process, so expect_no_children cannot see it.
    // Signal 0 only asks whether the id exists, and the check is repeated because the process may
    // take a moment to disappear.
    for (const auto& pid : testing::wait_for_lines(pids, 1)) {
      EXPECT_TRUE(testing::wait_until([&] { return ::kill(std::stoi(pid), 0) != 0; })) << pid;
    }
  }

  // Within its limit a run is as without one.
  Command quick{"sh", {"-c", "echo fine"}};
  quick.time_limit = 30s;
  auto r = run_process(Context::background(), quick);
  ASSERT_TRUE(r.ok()) << r.failure->message();
  EXPECT_EQ(r.output, "fine\n");
  quick.args = {"-c", "exit 3"};
  EXPECT_EQ(run_process(Context::background(), quick).failure->message(), "exit status 3");
}

TEST(Process, ABackgroundProgramAndWhatItStartsRunInTheIdleClassAndStartAsAnyOther) {
  // The server's threads block some signals and ignore others; a program must start with
  // neither, in a process group of its own (which cancelling kills).
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  for (Priority priority : kPriorities) {
    SCOPED_TRACE(name(priority));
    auto r = sh("echo $$; cat /proc/$$/stat; cat /proc/self/stat", false, Context::background(),
                priority);
    ASSERT_TRUE(r.ok()) << r.failure->message();
    std::istringstream lines(r.output);
    std::string pid, program, started;
    std::getline(lines, pid);
    std::getline(lines, program);
    std::getline(lines, started);
    // Field 5 is the process group, field 41 the scheduling policy (SCHED_IDLE is 5).
    const std::string policy = priority == Priority::background ? "5" : "0";
    EXPECT_EQ(stat_fields(program).at(2), pid);
    EXPECT_EQ(stat_fields(program).at(38), policy);
    EXPECT_EQ(stat_fields(started).at(2), pid);
    EXPECT_EQ(stat_fields(started).at(38), policy);
    if (testing::kProcShowsSignalMask) {
      // Read by the program itself: a shell blocks signals while it waits for its children.
      Command status{"grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}};
      status.priority = priority;
      auto signals = run_process(Context::background(), status);
      ASSERT_TRUE(signals.ok()) << signals.failure->message();
      std::istringstream fields(signals.output);
      std::string key, blocked_mask, ignored_key, ignored_mask;
      fields >> key >> blocked_mask >> ignored_key >> ignored_mask;
      EXPECT_EQ(blocked_mask, "0000000000000000");
      // Of the ordinary signals (1 to 31) none is ignored; glibc's spawn leaves its two internal
      // real-time ones ignored, which no program here uses.
      EXPECT_EQ(std::stoull(ignored_mask, nullptr, 16) & 0x7fffffffULL, 0u) << ignored_mask;
    }
  }
  ::sigaction(SIGUSR2, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, AnAlreadyCancelledContextStartsNothing) {
  CancelSource source;
  source.cancel();
  testing::TempDir dir;
  auto marker = dir.file("ran");
  auto r = sh("touch '" + marker + "'", false, source.context());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.failure->is(ErrorKind::cancelled));
  EXPECT_EQ(r.failure->message(), "context canceled");
  // The file would exist if the script had run even briefly.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 6, kRuns = 15;
  // Each thread counts in its own element, so no lock is needed, and the checks are made on the
  // main thread afterwards.
  std::vector<int> wrong(kThreads, 0);
  {
    // Leaving the scope joins the threads, so wrong is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &wrong] {
        for (int i = 0; i < kRuns; ++i) {
          std::string want = std::to_string(t) + "-" + std::to_string(i);
          // Alternates between merged and separate streams, so both ways of reading run side by
          // side.
          auto r = run_process(Context::background(), {"echo", {want}, i % 2 == 0});
          if (!r.ok() || r.output != want + "\n") ++wrong[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  expect_no_children();
}

TEST(Launcher, StartsWithoutWaitingRefusesBeyondItsLimitAndCollectsWhatEnded) {
  testing::TempDir dir;
  const std::string pids = dir.file("pids");
  // exec turns the shell into the sleep under the same id, so killing the id in the file ends the
  // whole program.
  const Command stays{"sh", {"-c", "echo $$ >>'" + pids + "'; exec sleep 600"}};
  Launcher launcher(2);

  if (testing::kSpawnReportsExecFailures) {
    auto missing = launcher.start(Context::background(), {"telvaro-no-such-program", {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              R"(exec: "telvaro-no-such-program": executable file not found in $PATH)");
  }
  CancelSource source;
  source.cancel();
  auto cancelled = launcher.start(source.context(), stays);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled));
  // Neither the missing program nor the cancelled start may occupy one of the two places.
  EXPECT_EQ(launcher.running(), 0u);

  ASSERT_TRUE(launcher.start(Context::background(), stays));
  ASSERT_TRUE(launcher.start(Context::background(), stays));
  // Refused at once with an error; the launcher does not queue it or wait for a free place.
  auto third = launcher.start(Context::background(), stays);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "sh: 2 started programs are still running");
  EXPECT_EQ(launcher.running(), 2u);

  // start returns before the shells have written their ids, so the file has to be polled.
  const auto started = testing::wait_for_lines(pids, 2);
  ASSERT_EQ(started.size(), 2u);
  for (const auto& pid : started) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return launcher.running() == 0; }));
  // A zombie still has its folder in /proc, so a missing one shows that the launcher has reaped
  // the program and not merely noticed its end.
  for (const auto& pid : started) EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << pid;
  // A program that ends by itself is collected too, and the places are free again.
  ASSERT_TRUE(launcher.start(Context::background(), {"true", {}}));
  EXPECT_TRUE(testing::wait_until([&] { return launcher.running() == 0; }));
  expect_no_children();
}

// Reads what a companion program writes to its end of a socket until it closes it.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// What has arrived on the program's standard error by the time it ends.
std::string read_errors(const ChildProcess& child) {
  std::string out;
  char buf[4096];
  testing::wait_until([&] {
    const ssize_t n = ::read(child.errors(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n == 0;
  });
  return out;
}

TEST(ChildProcess, RunsConfinedInItsOwnGroupWithOnlyTheDescriptorsHandedOver) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd ours(pair[0]), theirs(pair[1]);
  // The program tells on descriptor 3 what it runs under, and complains on standard error. Its
  // descriptors are listed by a command of their own: in a pipeline the shell would hold the
  // pipe's ends itself for a moment, which a listing may catch.
  const std::string script =
      "exec >&3; read -r line; echo \"stdin:$line\"; ls /proc/$$/fd; "
      "grep NoNewPrivs /proc/$$/status; grep -E 'Max (address space|file size|core)' "
      "/proc/$$/limits | tr -s ' '; cut -d' ' -f5 /proc/$$/stat; echo $$; "
      "cut -d' ' -f41 /proc/$$/stat; echo oops >&2";
  Command command{"sh", {"-c", script}};
  command.descriptors = {theirs.get()};
  Confinement confinement;
  confinement.address_space = std::uint64_t{512} << 20;
  confinement.file_size = std::uint64_t{1} << 20;
  confinement.idle = true;
  auto child = ChildProcess::start(Context::background(), command, confinement);
  ASSERT_TRUE(child) << child.error().message();
  theirs.reset();
  const std::string told = read_all(ours.get());
  EXPECT_EQ(child->wait(), "");
  const std::string pid = std::to_string(child->pid());
  const std::string address_space =
      testing::kLimitsAddressSpace ? "536870912 536870912" : "unlimited unlimited";
  EXPECT_EQ(told,
            "stdin:\n0\n1\n2\n3\nNoNewPrivs:\t1\n"
            "Max file size 1048576 1048576 bytes \n"
            "Max core file size 0 0 bytes \n"
            "Max address space " +
                address_space + " bytes \n" + pid + "\n" + pid + "\n" + std::to_string(SCHED_IDLE) +
                "\n");
  EXPECT_EQ(read_errors(*child), "oops\n");
}

TEST(ChildProcess, EndsAsItEndsOrAsItIsKilledAndIsAlwaysReaped) {
  struct Case {
    std::string script;
    bool kill;
    std::string ending;
  } cases[] = {
      {"exit 0", false, ""},
      {"exit 4", false, "exit status 4"},
      {"kill -ABRT $$", false, "signal: aborted"},
      // Its own group goes with it: the sleep in the background holds nothing open afterwards.
      {"sleep 60 & sleep 60", true, "signal: killed"},
      // A write beyond the file-size limit ends the program.
      {"exec head -c 4096 /dev/zero > \"$0\"", false, "signal: file size limit exceeded"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Confinement confinement;
    confinement.file_size = 1024;
    auto child = ChildProcess::start(Context::background(),
                                     {"sh", {"-c", c.script, dir.file("big")}}, confinement);
    ASSERT_TRUE(child) << child.error().message();
    if (c.kill) child->kill();
    EXPECT_EQ(child->wait(), c.ending);
    EXPECT_EQ(child->wait(), c.ending);
  }
  // Destroying a running one kills and reaps it.
  {
    auto child = ChildProcess::start(Context::background(), {"sleep", {"60"}}, {});
    ASSERT_TRUE(child);
  }
  expect_no_children();
}

TEST(ChildProcess, ProgramsThatCannotStartAreNamedWithTheReason) {
  testing::TempDir dir;
  std::string plain = dir.write("not-executable", "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {"telvaro-no-such-program",
       R"(exec: "telvaro-no-such-program": executable file not found in $PATH)"},
      {"/no/such/telvaro-media", "fork/exec /no/such/telvaro-media: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = ChildProcess::start(Context::background(), {c.program, {}}, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.message);
  }
  core::CancelSource cancelled;
  cancelled.cancel();
  EXPECT_FALSE(ChildProcess::start(cancelled.context(), {"true", {}}, {}));
  expect_no_children();
}

}  // namespace
}  // namespace telvaro::core
