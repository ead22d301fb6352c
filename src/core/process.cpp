#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fd.hpp"
#include "core/text.hpp"

extern char** environ;

namespace telvaro::core {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

// Every descriptor is close-on-exec from birth, so a program that another thread starts at the
// same moment never inherits our pipe ends (which would keep them open past our child's exit).
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  // The child gets the write end through dup2 onto 1 or 2. Were the write end itself 1 or 2
  // (our own standard streams closed), dup2 onto itself would keep close-on-exec and the
  // child would start without that stream; so keep our ends above the standard descriptors.
  for (Fd* fd : {&p.read, &p.write}) {
    if (fd->get() > 2) continue;
    int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(Error::from_errno(errno, "pipe"));
    *fd = Fd(moved);
  }
  return p;
}

std::string signal_text(int sig) {
  const char* name = ::sigdescr_np(sig);
  if (name == nullptr) return fmt::format("signal {}", sig);
  std::string text = name;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error start_error(const std::string& program, int err) {
  bool bare = program.find('/') == std::string::npos;
  if (bare && (err == ENOENT || err == EACCES)) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program),
                 errno_kind(err));
  }
  return Error(fmt::format("fork/exec {}: {}", program, errno_text(err)), errno_kind(err));
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// The places a program name is tried, as posix_spawnp and execvp try them: the name itself when
// it holds a slash, else each folder of PATH in turn (an empty entry is the working folder).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = ::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// Starts the program as spawn() does, and in the scheduler's idle class: posix_spawn has no
// attribute for that class (glibc refuses it), so the child is made by hand. Between the fork
// and the exec it calls only what is safe in a forked copy of a threaded program (system calls,
// no allocation, no lock), on data prepared before the fork; an exec that fails reaches the
// parent through a pipe that the exec closes. Of the ways to step aside, the idle class kept
// the library page fastest while a scan ran, level with a nice value of 19 and far ahead of the
// idle I/O class alone, which changed nothing with the files in the page cache
// (bench/first_scan_bench.sh with COMPARE_PRIORITIES=1).
Result<pid_t> spawn_in_background(const Command& command, int out_fd, int err_fd,
                                  const std::vector<Fd>& handed) {
  const int first_free = 3 + static_cast<int>(handed.size());
  std::vector<std::string> candidates = exec_candidates(command.program);
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<int> handed_fds;
  handed_fds.reserve(handed.size());
  for (const auto& fd : handed) handed_fds.push_back(fd.get());

  auto report = make_pipe();
  if (!report) return fail(report.error().wrap("fork/exec " + command.program));
  // No signal handler of the server may run in the child before its handling is reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    // The report's end goes above the numbers handed out too, or a copy onto 3, 4, ... would
    // replace it.
    const int write_end = ::fcntl(report->write.get(), F_DUPFD_CLOEXEC, first_free);
    if (write_end < 0) ::_exit(127);
    auto give_up = [write_end](int err) {
      [[maybe_unused]] auto n = ::write(write_end, &err, sizeof err);
      ::_exit(127);
    };
    // /dev/null is opened above every number the child hands out, so no copy below replaces it
    // before it is used.
    auto open_null = [&](int flags) {
      const int fd = ::open("/dev/null", flags | O_CLOEXEC);
      if (fd < 0) give_up(errno);
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
      if (high < 0) give_up(errno);
      return high;
    };
    const int null_in = open_null(O_RDONLY);
    const int null_out = out_fd < 0 || err_fd < 0 ? open_null(O_WRONLY) : -1;
    if (::dup2(null_in, 0) < 0 || ::dup2(out_fd >= 0 ? out_fd : null_out, 1) < 0 ||
        ::dup2(err_fd >= 0 ? err_fd : null_out, 2) < 0) {
      give_up(errno);
    }
    for (std::size_t i = 0; i < handed_fds.size(); ++i) {
      if (::dup2(handed_fds[i], 3 + static_cast<int>(i)) < 0) give_up(errno);
    }
    // Nothing else reaches the program; the report's end closes at the exec.
    const auto report_fd = static_cast<unsigned>(write_end);
    const auto lowest_free = static_cast<unsigned>(first_free);
    if ((report_fd > lowest_free && ::close_range(lowest_free, report_fd - 1, 0) != 0) ||
        ::close_range(report_fd + 1, ~0U, 0) != 0) {
      give_up(errno);
    }
    if (::setpgid(0, 0) != 0) give_up(errno);
    const sched_param lowest{.sched_priority = 0};
    if (::sched_setscheduler(0, SCHED_IDLE, &lowest) != 0) give_up(errno);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);  // the only thread of the child
    // Tried as execvp tries them: a folder where the name is missing or may not be run gives
    // way to the next one; "permission denied" is told when no folder had it.
    bool denied = false;
    for (const auto& candidate : candidates) {
      ::execve(candidate.c_str(), argv.data(), environ);
      const int err = errno;
      if (err == EACCES) {
        denied = true;
      } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                 err != ETIMEDOUT) {
        give_up(err);
      }
    }
    give_up(denied ? EACCES : ENOENT);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(start_error(command.program, fork_err));
  report->write.reset();
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(start_error(command.program, err));
  }
  // As in spawn(): the group exists once the program runs; this only closes an emulator's gap.
  (void)::setpgid(pid, pid);
  return pid;
}

// The child: stdin from /dev/null, stdout (and stderr) into our pipe(s) (or /dev/null where the
// descriptor is negative), the descriptors handed over as 3, 4, ... and no other descriptor,
// its own process group so that cancelling also kills anything it started, an empty signal mask
// and default signal handling (the server blocks or ignores some signals; a child must not
// inherit that).
Result<pid_t> spawn(const Command& command, int out_fd, int err_fd) {
  // The descriptors handed over are copied above the numbers they get in the child first, so
  // that no copy onto 3, 4, ... overwrites one still to be copied (and none is copied onto
  // itself, which would keep it close-on-exec).
  const int first_free = 3 + static_cast<int>(command.descriptors.size());
  std::vector<Fd> handed;
  handed.reserve(command.descriptors.size());
  for (int fd : command.descriptors) {
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!copy) return fail(start_error(command.program, errno));
    handed.push_back(std::move(copy));
  }
  if (command.priority == Priority::background) {
    return spawn_in_background(command, out_fd, err_fd, handed);
  }
  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) {
    return fail(start_error(command.program, rc));
  }
  s.actions_ready = true;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) {
    return fail(start_error(command.program, rc));
  }
  s.attr_ready = true;

  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  for (auto [fd, target] : {std::pair{out_fd, 1}, std::pair{err_fd, 2}}) {
    if (rc != 0) break;
    rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, fd, target)
                 : posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else: libraries (the network one among them) open descriptors without
  // close-on-exec, and a child holding a copy of a client connection or the listening socket
  // would keep it open after the server has closed it.
  for (std::size_t i = 0; rc == 0 && i < handed.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, handed[i].get(), 3 + static_cast<int>(i));
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, first_free);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) return fail(start_error(command.program, rc));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return fail(start_error(command.program, rc));
  // The child makes its own process group before it runs the program. Where the spawn returns
  // before the child has got that far (qemu-user turns the spawn's vfork into a fork), a kill
  // of the group right away would find none; making it from here too closes that gap. Once
  // the child runs the program this fails (EACCES), as it should: the group exists.
  (void)::setpgid(pid, pid);
  return pid;
}

using Clock = std::chrono::steady_clock;

// How long poll() may wait for `deadline`, in whole milliseconds rounded up; -1 without one.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

Error timed_out(std::chrono::nanoseconds limit) {
  return Error(fmt::format("timed out after {}s", std::chrono::duration<double>(limit).count()),
               ErrorKind::deadline_exceeded);
}

// Waits until the child has ended (without reaping it) or the deadline has passed; false when
// it passed. A program may close its output and go on running.
bool ends_by(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return true;  // a kernel without process descriptors: wait without a limit
  pollfd fd{pidfd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&fd, 1, poll_timeout(deadline))) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
  return ready != 0;
}

// Where the bytes of one pipe go: into `text`, failing the run beyond `limit` bytes (0: no
// limit), or into `ends` when only the start and the end of them are kept.
struct Sink {
  std::string* text = nullptr;
  std::size_t limit = 0;
  EndsText* ends = nullptr;
};

// Reads every pipe until its end, in the order the data arrives; polling all of them means a
// program that fills one pipe while we wait on the other cannot block us both. Fails with kind
// deadline_exceeded when the deadline passes first.
Result<void> collect(std::array<Fd*, 2> pipes, std::array<Sink, 2> sinks,
                     const std::optional<Clock::time_point>& deadline) {
  std::array<pollfd, 2> fds{};
  int open = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    fds[i].fd = pipes[i] ? pipes[i]->get() : -1;  // poll skips negative descriptors
    fds[i].events = POLLIN;
    if (fds[i].fd >= 0) ++open;
  }
  std::array<char, std::size_t{64} * 1024> buf;
  while (open > 0) {
    int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "poll"));
    }
    if (ready == 0) return fail("time limit passed", ErrorKind::deadline_exceeded);
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        const std::string_view got(buf.data(), static_cast<std::size_t>(n));
        Sink& sink = sinks[i];
        if (sink.ends) {
          sink.ends->append(got);
        } else if (sink.limit != 0 && sink.text->size() + got.size() > sink.limit) {
          return fail(fmt::format("output exceeds {} bytes", sink.limit), ErrorKind::too_large);
        } else {
          sink.text->append(got);
        }
      } else if (n == 0) {
        pipes[i]->reset();
        fds[i].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(Error::from_errno(errno, "read"));
      }
    }
  }
  return {};
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;  // ECHILD: someone else reaped it; nothing left to wait for
  }
  return status;
}

// Reaps the child on the way out if nothing else did, so even an exception (no memory for the
// output) leaves no zombie and no orphaned program behind.
class ReapGuard {
 public:
  explicit ReapGuard(pid_t pid) : pid_(pid) {}
  ReapGuard(const ReapGuard&) = delete;
  ReapGuard& operator=(const ReapGuard&) = delete;
  ~ReapGuard() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    reap(pid_);
  }
  int reap_now() { return reap(std::exchange(pid_, -1)); }

 private:
  pid_t pid_;
};

}  // namespace

Result<void> ProcessResult::status() const {
  if (failure) return fail(*failure);
  return {};
}

ProcessResult run_process(const Context& ctx, const Command& command) {
  ProcessResult result;
  if (auto err = ctx.err()) {
    result.failure = std::move(*err);
    return result;
  }

  auto out = make_pipe();
  if (!out) {
    result.failure = out.error().wrap("fork/exec " + command.program);
    return result;
  }
  Result<Pipe> err = Pipe{};
  if (command.separate_stderr) {
    err = make_pipe();
    if (!err) {
      result.failure = err.error().wrap("fork/exec " + command.program);
      return result;
    }
  }

  auto pid = spawn(command, out->write.get(),
                   command.separate_stderr ? err->write.get() : out->write.get());
  // Our copies of the write ends must go now, or the reads below would never see the end.
  out->write.reset();
  err->write.reset();
  if (!pid) {
    result.failure = pid.error();
    return result;
  }

  // The child is not reaped before this callback is unregistered (the CancelCallback destructor
  // waits for a running callback), so its pid, and with it the process group id, cannot have
  // been reused by the time we signal it.
  ReapGuard child(*pid);
  std::atomic<bool> killed{false};
  auto kill_group = [pid = *pid, &killed] {
    killed.store(true, std::memory_order_relaxed);
    ::kill(-pid, SIGKILL);
  };
  std::optional<Clock::time_point> deadline;
  if (command.time_limit > std::chrono::nanoseconds::zero()) {
    deadline = Clock::now() + command.time_limit;
  }
  bool overran = false;
  // The complaints stream: standard error when apart, else the one shared pipe.
  std::optional<EndsText> complaints;
  if (command.diagnostic_limit != 0) complaints.emplace(command.diagnostic_limit);
  std::array<Sink, 2> sinks{Sink{&result.output, command.output_limit, nullptr},
                            Sink{&result.errors, command.output_limit, nullptr}};
  if (complaints) sinks[command.separate_stderr ? 1 : 0].ends = &*complaints;
  auto read_result = [&] {
    CancelCallback on_cancel = ctx.on_cancel(kill_group);
    auto collected =
        collect({&out->read, command.separate_stderr ? &err->read : nullptr}, sinks, deadline);
    // Two ways to overrun, each a branch of its own.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (!collected && collected.error().is(ErrorKind::deadline_exceeded)) {
      overran = true;
    } else if (collected && deadline && !ends_by(*pid, *deadline)) {
      overran = true;
    } else if (!collected) {
      // A failed read leaves the child with nobody listening; stop it rather than wait for it.
      kill_group();
    }
    // Over its time: the program and everything it started go; the run is not a cancellation.
    if (overran) ::kill(-*pid, SIGKILL);
    return collected;
  }();
  int status = child.reap_now();
  if (complaints) (command.separate_stderr ? result.errors : result.output) = complaints->take();

  if (overran) {
    if (status >= 0 && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // A cancellation that came at the same moment is what the caller asked for.
    result.failure = killed.load(std::memory_order_relaxed)
                         ? Error("signal: killed", ErrorKind::cancelled)
                         : timed_out(command.time_limit);
    return result;
  }
  if (!read_result) {
    result.failure = read_result.error().wrap("read output of " + command.program);
    return result;
  }
  if (status < 0) {
    result.failure = Error::from_errno(ECHILD, "wait");
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) {
      result.failure = Error(fmt::format("exit status {}", result.exit_code));
    }
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    std::string text = "signal: " + signal_text(result.signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.failure = Error(std::move(text));
  }
  if (result.failure && killed.load(std::memory_order_relaxed)) {
    result.failure = Error(result.failure->message(), ErrorKind::cancelled);
  }
  return result;
}

struct Launcher::State {
  std::size_t limit;
  mutable std::mutex mu;
  struct Child {
    pid_t pid;
    Fd done;  // a pidfd: readable once the program has ended
  };
  std::vector<Child> children;  // started and not yet collected
  bool stopping = false;
  Fd wake;  // an eventfd: the collector looks at `children` and `stopping` again
  std::thread collector;

  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Waits on every child's pidfd and the wake-up descriptor; reaps each child that ended.
  void collect_loop() {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (;;) {
      fds.assign(1, pollfd{.fd = wake.get(), .events = POLLIN, .revents = 0});
      pids.clear();
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        for (const auto& c : children) {
          fds.push_back(pollfd{.fd = c.done.get(), .events = POLLIN, .revents = 0});
          pids.push_back(c.pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
      }
      std::lock_guard lock(mu);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const pid_t pid = pids[i - 1];
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) continue;  // not ended after all
        std::erase_if(children, [pid](const Child& c) { return c.pid == pid; });
      }
    }
  }
};

Launcher::Launcher(std::size_t limit) : state_(std::make_unique<State>()) {
  state_->limit = limit;
}

Launcher::~Launcher() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  if (state_->collector.joinable()) {
    state_->poke();
    state_->collector.join();
  }
}

std::size_t Launcher::running() const {
  std::lock_guard lock(state_->mu);
  return state_->children.size();
}

Result<void> Launcher::start(const Context& ctx, const Command& command) {
  if (auto err = ctx.err()) return fail(std::move(*err));
  std::lock_guard lock(state_->mu);
  if (state_->children.size() >= state_->limit) {
    return fail(Error(fmt::format("{}: {} started programs are still running", command.program,
                                  state_->children.size())));
  }
  if (!state_->wake) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      return fail(Error::from_errno(errno, "eventfd").wrap("fork/exec " + command.program));
    }
    state_->wake = Fd(fd);
  }
  if (!state_->collector.joinable()) {
    try {
      state_->collector = std::thread([state = state_.get()] { state->collect_loop(); });
    } catch (const std::system_error& e) {
      return fail(Error(fmt::format("fork/exec {}: {}", command.program, e.what())));
    }
  }
  auto pid = spawn(command, -1, -1);
  if (!pid) return fail(pid.error());
  // The pidfd is close-on-exec from birth. Called directly: glibc 2.36's <sys/pidfd.h> declares
  // pidfd_open without C linkage, so C++ cannot link against it.
  int done = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (done < 0) {
    // Without a pidfd nothing would notice the end: take the program back now.
    const int err = errno;
    ::kill(-*pid, SIGKILL);
    reap(*pid);
    return fail(Error::from_errno(err, "pidfd_open").wrap("fork/exec " + command.program));
  }
  state_->children.push_back(State::Child{*pid, Fd(done)});
  state_->poke();
  return {};
}

namespace {

// The file posix_spawnp would run for `program`: a path as given, a bare name the first
// executable regular file of that name in PATH's folders (an empty entry is the working folder).
std::optional<std::string> find_program(const std::string& program, int& err) {
  err = ENOENT;
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// A descriptor of ours as a close-on-exec copy at `lowest` or above.
Result<Fd> copy_above(int fd, int lowest) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
  if (!copy) return fail(Error::from_errno(errno, "fcntl"));
  return copy;
}

// The child tells its parent why it could not run the program, and ends.
[[noreturn]] void child_failed(int report, int err) {
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Between fork and exec the child of a threaded program may only make system calls: everything
// it needs is prepared before the fork.
[[noreturn]] void exec_child(const char* path, char* const* argv, int report, int null_fd,
                             int err_fd, const std::vector<Fd>& handed, int first_free,
                             const Confinement& confinement) {
  const auto fail_with = [&report](int err) { child_failed(report, err); };
  if (::setpgid(0, 0) != 0) fail_with(errno);
  // The report pipe sits at first_free: below every copy, above every descriptor handed over.
  if (::dup2(report, first_free) < 0 || ::fcntl(first_free, F_SETFD, FD_CLOEXEC) != 0) {
    fail_with(errno);
  }
  report = first_free;
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail_with(errno);
  for (std::size_t i = 0; i < handed.size(); ++i) {
    if (::dup2(handed[i].get(), 3 + static_cast<int>(i)) < 0) fail_with(errno);
  }
  if (::syscall(SYS_close_range, first_free + 1, ~0U, 0) != 0) fail_with(errno);
  if (confinement.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fail_with(errno);
  }
  const std::pair<int, std::uint64_t> limits[] = {
      {RLIMIT_AS, confinement.address_space},
      {RLIMIT_FSIZE, confinement.file_size},
  };
  for (const auto& [resource, bytes] : limits) {
    if (bytes == 0) continue;
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(resource, &limit) != 0) fail_with(errno);
  }
  if (confinement.idle) {
    const sched_param lowest{.sched_priority = 0};
    if (::sched_setscheduler(0, SCHED_IDLE, &lowest) != 0) fail_with(errno);
  }
  if (confinement.no_core_file) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) fail_with(errno);
  }
  // Default handling and an empty mask: the server blocks or ignores some signals.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);  // the only thread of the child
  ::execve(path, argv, environ);
  child_failed(report, errno);
}

}  // namespace

ChildProcess::ChildProcess(int pid, int errors) : pid_(pid), errors_(errors) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      errors_(std::move(other.errors_)),
      reaped_(other.reaped_),
      ending_(std::move(other.ending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    finish();
    pid_ = std::exchange(other.pid_, -1);
    errors_ = std::move(other.errors_);
    reaped_ = other.reaped_;
    ending_ = std::move(other.ending_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  finish();
}

void ChildProcess::finish() {
  if (pid_ < 0) return;
  kill();
  (void)wait();
  pid_ = -1;
}

void ChildProcess::kill() const {
  // The group cannot have been reused before the program is reaped.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

std::string ChildProcess::wait() {
  if (reaped_ || pid_ < 0) return ending_;
  const int status = reap(pid_);
  reaped_ = true;
  if (status < 0) {
    ending_ = "wait: no child process";
  } else if (WIFEXITED(status)) {
    ending_ = WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    ending_ = "signal: " + signal_text(WTERMSIG(status));
    if (WCOREDUMP(status)) ending_ += " (core dumped)";
  }
  return ending_;
}

Result<ChildProcess> ChildProcess::start(const Context& ctx, const Command& command,
                                         const Confinement& confinement) {
  if (auto err = ctx.err()) return fail(std::move(*err));
  int missing = 0;
  const auto path = find_program(command.program, missing);
  if (!path) return fail(start_error(command.program, missing));
  // The child's descriptors 3, 4, ... are the ones handed over, first_free its report pipe;
  // every source of a copy lies above both, so that no copy overwrites one still to be made.
  const int first_free = 3 + static_cast<int>(command.descriptors.size());
  const auto start_failure = [&](const Error& e) { return e.wrap("fork/exec " + command.program); };
  std::vector<Fd> handed;
  handed.reserve(command.descriptors.size());
  for (int fd : command.descriptors) {
    auto copy = copy_above(fd, first_free + 1);
    if (!copy) return fail(start_failure(copy.error()));
    handed.push_back(std::move(*copy));
  }
  auto errors = make_pipe();
  auto report = make_pipe();
  if (!errors || !report) {
    return fail(start_failure(!errors ? errors.error() : report.error()));
  }
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(start_failure(Error::from_errno(errno, "open", "/dev/null")));
  for (Fd* fd : {&errors->write, &report->write, &null_fd}) {
    auto moved = copy_above(fd->get(), first_free + 1);
    if (!moved) return fail(start_failure(moved.error()));
    *fd = std::move(*moved);
  }
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // No signal handler of the server may run in the child before its handling is reset; _Fork
  // runs no fork handlers (an allocator's among them) in a copy that only makes system calls.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    exec_child(path->c_str(), argv.data(), report->write.get(), null_fd.get(), errors->write.get(),
               handed, first_free, confinement);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(start_error(command.program, fork_err));
  // As in spawn: the group exists before anyone may kill it.
  (void)::setpgid(pid, pid);
  report->write.reset();
  errors->write.reset();
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == sizeof err) {
    reap(pid);
    return fail(start_error(command.program, err));
  }
  // The end of the report pipe without a word: the program runs.
  const int flags = ::fcntl(errors->read.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(errors->read.get(), F_SETFL, flags | O_NONBLOCK);
  return ChildProcess(pid, errors->read.release());
}

std::string descriptor_operand(std::size_t i) {
  return fmt::format("/proc/self/fd/{}", 3 + i);
}

std::string file_operand(std::string path) {
  if (path.starts_with('-')) path.insert(0, "./");
  return path;
}

}  // namespace telvaro::core
