#pragma once
// The one HTTP client of the online lookups, on libcurl. Every request is limited to a total
// time (connecting, redirects and reading the body included), follows at most a few redirects
// and only to http and https addresses of the request's own host (the port may differ), has gzip
// and deflate answers decompressed, keeps at most the caller's number of body bytes (reading stops
// there, so a huge or endless answer never sits in memory), stops when the caller's Context is
// cancelled, and honours the proxy variables of the environment (http_proxy, https_proxy,
// no_proxy). Connections are kept open between requests and reused.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace telvaro::plugins {

struct HttpRequest {
  std::string url;
  // Sent as given, after the client's own ("Accept-Encoding", "User-Agent").
  std::vector<std::pair<std::string, std::string>> headers;
  // The most body bytes kept; when the answer goes on, reading stops and `truncated` is set.
  std::size_t body_limit = 4 * 1024 * 1024;
  // When not 0: the most body bytes kept of an answer whose status is not 200 (an error page
  // is read only as far as its text is shown).
  std::size_t error_body_limit = 0;
};

struct HttpReply {
  int status = 0;
  // "404 Not Found": the code and the reason phrase of the final answer (the standard phrase
  // when the server sent none).
  std::string status_line;
  std::string content_type;
  // Decompressed, at most the request's body_limit bytes.
  std::string body;
  bool truncated = false;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  long max_redirects = 5;
  std::string user_agent = "Telvaro/0.1";
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A GET request. Any answer with a status is a reply (the caller judges the status); a
  // failure is a transport failure with curl's own text: "GET <url>: <message>", of the kind
  // cancelled when `ctx` fired and deadline_exceeded when the time limit ran out.
  core::Result<HttpReply> get(const core::Context& ctx, const HttpRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvaro::plugins
