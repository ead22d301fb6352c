#pragma once
// A small blocking HTTP/1.1 client over a plain socket, for talking to the real server in
// tests: it sends exactly the bytes it is given, so tests can also send what browsers never do.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvaro::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without regard to case), "" when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_raw(std::string_view bytes);
  // Reads one reply; a HEAD reply has no body whatever its Content-Length says. Nothing when
  // the connection closed (or `timeout` passed) before a whole reply arrived.
  std::optional<HttpReply> read_reply(bool head = false,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends one request with Host (127.0.0.1 and the port unless `headers` name one) and (when given)
  // a body, and reads its reply.
  std::optional<HttpReply> request(std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::string_view body = {});
  // Reads and drops `n` bytes as they come; fewer when the connection ends first.
  std::size_t discard(std::size_t n);
  // True when the server closed the connection (reads end of stream within `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<HttpReply> http_get(std::uint16_t port, std::string_view target);

}  // namespace telvaro::testing
