#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 that stands in for an online service in tests
// and benchmarks: it answers every request with what the test's handler returns, records the
// requests, keeps connections alive, and can compress, redirect, stall or send an endless
// gzip stream.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace telvaro::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: "/3/search/multi?language=de-DE&query=x"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without regard to case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  // The body is sent gzip-compressed, with "Content-Encoding: gzip".
  bool gzip = false;
  // Instead of `body`: this many zero bytes, gzip-compressed while sending, the end marked by
  // closing the connection. Sending stops when the client goes away.
  std::uint64_t gzip_zeros = 0;
  // Never answer: hold the connection until the client or the server closes it.
  bool stall = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  // Stalled requests whose client closed the connection.
  std::size_t abandoned() const { return abandoned_.load(); }
  // Waits up to `seconds` until abandoned() reaches `n`.
  bool wait_abandoned(std::size_t n, int seconds = 10) const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> abandoned_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

// `data` as one gzip stream.
std::string gzip_compress(std::string_view data);

}  // namespace telvaro::testing
