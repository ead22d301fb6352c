#pragma once
// The real program as a server on a free loopback port, in a folder of its own, for tests that
// treat it the way the world does: requests over sockets, kill -9, a limit on file sizes. It can
// be killed and started again on the same folder and port.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/program.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/http_client.hpp"

namespace telvaro::testing {

// A port nobody listens on now (the kernel's choice for a socket bound to port 0).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RunningServer {
 public:
  // `config` is the configuration file's text without listen_address, which is added.
  RunningServer(const TempDir& dir, std::string config)
      : dir_(dir), port_(free_port()), config_(std::move(config)) {}
  ~RunningServer() { kill(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Writes the configuration and starts the program; true once it answers /health.
  bool start() {
    dir_.write("config.toml",
               "listen_address = \"127.0.0.1:" + std::to_string(port_) + "\"\n" + config_);
    std::vector<std::string> command = program_command();
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string err = dir_.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Its own process group, so that kill() also ends the tools it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pid_ <= 0) return false;
    return wait_until([&] { return healthy() || !alive(); }) && alive();
  }

  // kill -9 of the program alone: the tools it started live on, as after a real crash.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // kill -9 of the program and whatever it started; waits until all of them are gone.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    wait_until([&] { return ::kill(-pid_, 0) != 0; });
    pid_ = -1;
  }

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  bool healthy() {
    auto reply = request("GET", "/health");
    return reply && reply->status == 200;
  }

  // The largest file the program (and any tool it starts from now on) may write, as on a disk
  // that is full beyond that size; none: as large as the hard limit allows.
  bool limit_file_size(std::optional<rlim_t> bytes) {
    rlimit limit{};
    if (::prlimit(pid_, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = bytes.value_or(limit.rlim_max);
    return ::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) == 0;
  }

  std::optional<HttpReply> request(std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::string_view body = {}) {
    HttpClient client(port_);
    if (!client.connected()) return std::nullopt;
    return client.request(method, target, std::move(headers), body);
  }

  // The scan status once no scan is running.
  nlohmann::json scan_status_when_idle() {
    nlohmann::json status;
    wait_until([&] {
      auto reply = request("GET", "/api/scan/status");
      if (!reply || reply->status != 200) return false;
      status = nlohmann::json::parse(reply->body, nullptr, false);
      return status.is_object() && status.value("running", true) == false;
    });
    return status;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const { return read_file(dir_.file("stderr.txt")); }

 private:
  const TempDir& dir_;
  std::uint16_t port_;
  std::string config_;
  pid_t pid_ = -1;
};

}  // namespace telvaro::testing
