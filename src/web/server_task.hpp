#pragma once
// Server mode's HTTP side: the server runs in a thread of its own until shutdown; when it
// cannot listen or serving fails, it logs "http server" and fires the root cancellation
// signal, so that the main flow shuts down as if a signal had arrived.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "logging/logging.hpp"
#include "web/http/message.hpp"
#include "web/http/server.hpp"

namespace telvaro::web {

class ServerTask {
 public:
  // Logs "video library ready" with the address as configured, then listens and serves.
  ServerTask(http::Handler& handler, http::ServerOptions options, logging::Logger log,
             core::CancelSource& root);
  ~ServerTask();
  ServerTask(const ServerTask&) = delete;
  ServerTask& operator=(const ServerTask&) = delete;

  // Stops accepting, closes idle connections and waits up to `limit` for the requests in
  // progress. Running out of time is written as one line to standard error. When it returns,
  // no handler runs any more (one that ignores the cancellation is waited for).
  void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Serving ended with a failure (the address could not be listened on, for one).
  bool failed() const { return failed_.load(); }
  // The port listened on, once listening and until shutdown (tests use port 0).
  std::uint16_t port() const { return server_->port(); }
  // Waits until the server listens or has failed to; true when it listens.
  bool wait_listening() const;

 private:
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> failed_{false};
  std::atomic<int> state_{0};  // 0 starting, 1 listening, 2 ended
  std::thread thread_;
};

}  // namespace telvaro::web
