#pragma once
// The real media helper program for tests: started with one end of a socket pair as its
// descriptor 3, as the server starts it, and asked through the real protocol library.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "mediahelper/protocol.hpp"

extern char** environ;

namespace telvaro::mediahelper::testing {

// The program and, in a cross build, the emulator that runs it (set by the test's CMake file;
// $TELVARO_MEDIA_PROGRAM names another build of the program).
inline std::vector<std::string> helper_command() {
  std::vector<std::string> command;
#ifdef TELVARO_MEDIA_EMULATOR
  std::string emulator = TELVARO_MEDIA_EMULATOR;
  for (std::size_t at = 0; at <= emulator.size();) {
    const auto end = std::min(emulator.find(';', at), emulator.size());
    if (end > at) command.push_back(emulator.substr(at, end - at));
    at = end + 1;
  }
#endif
  // Another build of the program (the release build, to measure its memory) may stand in.
  const char* program = std::getenv("TELVARO_MEDIA_PROGRAM");
  command.emplace_back(program != nullptr && *program != '\0' ? program : TELVARO_MEDIA_PROGRAM);
  return command;
}

class HelperProcess {
 public:
  // `working_dir`: the folder the helper starts in (empty: this process's).
  explicit HelperProcess(const std::string& working_dir = {}) {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    socket_.reset(fds[0]);
    // Above 3, so the child's dup2 onto 3 makes a copy without close-on-exec.
    core::Fd child(::fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child.get(), 3);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const auto command = helper_command();
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int err = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) throw std::runtime_error("cannot start " + command.front());
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)finish();
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Sends one request and waits (at most `limit`) for its answer's text; std::nullopt when the
  // helper ended or sent no frame in that time (the test then reports a crash or a hang).
  std::optional<std::string> call(std::string_view request,
                                  const std::vector<int>& descriptors = {},
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!write_frame(socket_.get(), request, descriptors)) return std::nullopt;
    pollfd ready{socket_.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(limit.count() * 1000));
    if (n <= 0) {
      hung_ = true;
      return std::nullopt;
    }
    auto frame = read_frame(socket_.get());
    if (!frame || !*frame) return std::nullopt;
    return (*frame)->json;
  }

  // The most memory the helper has had in use so far (VmHWM), in KiB.
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  bool hung() const { return hung_; }

  // Closes the server's end and waits for the helper to end; its wait status.
  int finish() {
    socket_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  core::Fd socket_;
  pid_t pid_ = -1;
  bool hung_ = false;
};

}  // namespace telvaro::mediahelper::testing
