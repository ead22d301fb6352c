#pragma once
// Running external programs (ffprobe, ffmpeg). A program is started directly with an argument
// vector, never through a shell, so no part of a file name can become a command. Its output is
// collected in memory, it is killed when the caller's Context is cancelled, and it is always
// reaped before run_process returns, whatever happened. Safe to call from many threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"

namespace telvaro::core {

// How a program shares the machine with the server and with what else runs.
enum class Priority {
  // As the server itself: what a person waits for (a conversion for playback, a subtitle).
  normal,
  // Only the processor time and disk reads nothing else wants (the scheduler's idle class,
  // which also puts its reads in the idle I/O class): the scan's tools, which may take as long
  // as they need while pages and streams stay as fast as without them. On a machine busy with
  // other work they get only what that leaves; their time limit still counts the clock's time.
  background,
};

struct Command {
  // A path ("/usr/bin/ffprobe", "./tool") or a bare name looked up on PATH ("ffprobe").
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // false: standard output and standard error share one pipe and arrive in `output` in the
  // order the program wrote them. true: standard error is collected apart in `errors`.
  bool separate_stderr = false;
  // The most bytes taken from each of standard output and standard error; a program that writes
  // more is stopped and the run fails ("output exceeds N bytes", kind too_large). 0: no limit.
  std::size_t output_limit = 0;
  // The longest the program may run; one that is still running then is killed with everything
  // it started and the run fails ("timed out after 60s", kind deadline_exceeded). Zero or
  // negative: no limit.
  std::chrono::nanoseconds time_limit{0};
  // Open descriptors the program gets as 3, 4, ... in this order, the only ones besides its
  // standard streams; an argument names one by descriptor_operand(i). A file handed over this
  // way is read as it was opened, whatever its path names by the time the program opens it.
  std::vector<int> descriptors{};
  // The most bytes kept of the stream that carries the program's complaints: standard error when
  // collected apart, else the shared output. That text is for a person, and its start and end
  // say what went wrong: beyond the limit both are kept, with a line saying how much was left
  // out between them (core::EndsText), and the program runs on, whatever it writes there;
  // `output_limit` does not apply to that stream then. 0: all of it is kept.
  std::size_t diagnostic_limit = 0;
  // Set in the program before it starts, so that nothing of it runs at another priority; what
  // it starts inherits it.
  Priority priority = Priority::normal;
};

// The path by which a program opens descriptors[i] of its Command ("/proc/self/fd/3" for 0).
std::string descriptor_operand(std::size_t i);

// What the program's callers keep of a tool's complaints (Command::diagnostic_limit): enough for
// the lines at its start and end that say what went wrong, and small enough to store and log
// with every failed file.
inline constexpr std::size_t kDiagnosticLimit = 3 * 1024;

struct ProcessResult {
  std::string output;  // standard output (and standard error unless collected apart)
  std::string errors;  // standard error when collected apart
  int exit_code = -1;  // the exit status when the program ended by itself, else -1
  int signal = 0;      // the signal that ended the program, else 0
  // Why the run did not succeed; empty when the program ran and exited with status 0.
  //   could not start:  exec: "name": executable file not found in $PATH
  //                     fork/exec /path: permission denied
  //   non-zero status:  exit status 1
  //   ended by signal:  signal: killed   (kind cancelled when the Context caused it)
  //   over its time:    timed out after 60s   (kind deadline_exceeded)
  //   Context already cancelled before the start: its cancellation failure.
  std::optional<Error> failure;

  bool ok() const { return !failure; }
  // Success, or the failure.
  Result<void> status() const;
};

ProcessResult run_process(const Context& ctx, const Command& command);

// Programs started for the user and left to run (the desktop's file manager): the caller learns
// at once whether the program started and never waits for it to end. At most `limit` of them run
// at once, and one thread collects each one's exit as it happens, so none is left a zombie.
// Destroying the launcher stops the collecting and leaves programs still running alone: they
// belong to the desktop, not to the server. Safe to call from many threads at once.
class Launcher {
 public:
  explicit Launcher(std::size_t limit);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts `command` with its standard streams on /dev/null, in a process group of its own.
  // Fails as run_process does when the program cannot start or the Context is already
  // cancelled, and with "NAME: N started programs are still running" when `limit` still run.
  Result<void> start(const Context& ctx, const Command& command);
  // How many started programs have not been collected yet.
  std::size_t running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a program started by ChildProcess may not do. Each limit is set in the child before the
// program's first instruction runs, so it holds from its start.
struct Confinement {
  // PR_SET_NO_NEW_PRIVS: no set-user-id program, file capability or the like it starts gains
  // privileges.
  bool no_new_privileges = true;
  // RLIMIT_AS in bytes: an allocation beyond it fails in the program. 0: left as it is.
  std::uint64_t address_space = 0;
  // RLIMIT_FSIZE in bytes: a write beyond it ends the program (SIGXFSZ). 0: left as it is.
  std::uint64_t file_size = 0;
  // No core file when the program crashes (RLIMIT_CORE 0).
  bool no_core_file = true;
  // In the scheduler's idle class (its reads in the idle I/O class too): it gets only the
  // processor time and disk reads nothing else wants.
  bool idle = false;
};

// A program that runs beside the server until it is ended: started in a process group of its
// own, with the confinement given, standard input and output on /dev/null, its standard error
// into a pipe the caller reads (`errors()`, non-blocking), `Command::descriptors` as 3, 4, ...
// and no other descriptor. Destroying the object kills the group and reaps the program, so none
// is left behind. The caller talks to it through the descriptors it handed over; time limits
// are the caller's (`kill`). Used by one thread at a time.
class ChildProcess {
 public:
  // Fails as run_process does when the program cannot start ("exec: …", "fork/exec …") or the
  // Context is already cancelled. Only program, args and descriptors of `command` are used.
  static Result<ChildProcess> start(const Context& ctx, const Command& command,
                                    const Confinement& confinement);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The read end of the program's standard error; -1 once closed.
  int errors() const { return errors_.get(); }
  // Closes the standard error pipe once it has ended.
  void close_errors() { errors_.reset(); }
  // Kills the program and everything it started (SIGKILL to its group); it is reaped by wait().
  void kill() const;
  // Waits for the program to end (after kill(), at once) and says how it ended: "exit status 1",
  // "signal: aborted (core dumped)", or "" for status 0. A second call gives the same.
  std::string wait();

 private:
  ChildProcess(int pid, int errors);
  void finish();

  int pid_ = -1;
  Fd errors_;
  bool reaped_ = false;
  std::string ending_;
};

// A file path as a program's operand: a relative path that begins with "-" gets "./" in front,
// so the program cannot take a file name for one of its options.
std::string file_operand(std::string path);

}  // namespace telvaro::core
