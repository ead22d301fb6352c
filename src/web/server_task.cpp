#include "web/server_task.hpp"

#include <cstdio>

namespace telvaro::web {

ServerTask::ServerTask(http::Handler& handler, http::ServerOptions options, logging::Logger log,
                       core::CancelSource& root)
    : server_(std::make_unique<http::Server>(options, handler)) {
  thread_ = std::thread([this, log, &root, address = options.address] {
    log.info("video library ready", "url", "http://" + address);
    auto result = server_->listen();
    if (result) {
      state_.store(1);
      state_.notify_all();
      result = server_->serve();
    }
    if (!result) {
      failed_.store(true);
      log.error("http server", "error", result.error());
      root.cancel();
    }
    state_.store(2);
    state_.notify_all();
  });
}

ServerTask::~ServerTask() {
  if (thread_.joinable()) shutdown(std::chrono::seconds(10));
}

bool ServerTask::wait_listening() const {
  int s = state_.load();
  while (s == 0) {
    state_.wait(s);
    s = state_.load();
  }
  return !failed_.load();
}

void ServerTask::shutdown(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  (void)wait_listening();  // a server still starting would otherwise miss the shutdown
  if (auto result = server_->shutdown(limit); !result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    std::fflush(stderr);
  }
  thread_.join();
  // The worker pool is joined here, not when the task goes: the caller closes the database
  // next, and a handler that outlasted the limit may still be using it.
  server_.reset();
}

}  // namespace telvaro::web
