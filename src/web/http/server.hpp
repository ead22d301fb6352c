#pragma once
// The HTTP/1.1 server. Each connection is a coroutine on one of a few network threads (one per
// core, as a static file server runs its workers), so an idle keep-alive connection costs a few
// kilobytes and no thread of its own; handlers that may block run on a small pool of worker
// threads and hand their reply back. Handlers that run a tool wait their turn on a queue of
// their own, and online lookups on another of bounded length, so they never take the workers
// from everyone else. Reply bodies from a BodySource are written piece by piece, each piece
// with its own time limit, so a stream may last hours.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "web/http/message.hpp"

namespace telvaro::web::http {

struct ServerOptions {
  // "host:port"; an empty host (":8080") listens on every interface, port 0 picks a free one.
  std::string address;
  // From the start of a request until its header is read.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Between two requests on a kept-alive connection, and for every piece of a body read or
  // written.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  int workers = 4;
  // Online lookups run on threads of their own, this many at once; this many more wait their
  // turn, and a lookup beyond them is answered 503 at once.
  int lookup_workers = 4;
  int lookup_backlog = 4;
  // Threads that read requests, answer the quick ones and move reply bytes; 0 for one per core
  // (at most four). A connection stays on the thread it was given when it was accepted.
  int network_threads = 0;
};

class Server {
 public:
  Server(ServerOptions options, Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves the address and starts listening: "listen tcp <address>: <reason>" on failure.
  core::Result<void> listen();
  // The port listened on (after listen()).
  std::uint16_t port() const;
  // Serves on the calling thread until shutdown() has finished or serving fails. Success
  // means the orderly end after shutdown().
  core::Result<void> serve();
  // listen() and serve().
  core::Result<void> run();

  // From any thread: stops accepting, closes idle connections, and waits for the requests in
  // progress to finish. When `limit` passes first, the remaining connections are cut off,
  // their requests' contexts cancelled, and "context deadline exceeded" is returned.
  core::Result<void> shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" / "[v6]:port" / ":port"; failure "address X: missing port in address".
core::Result<std::pair<std::string, std::string>> split_host_port(std::string_view address);

}  // namespace telvaro::web::http
