/*
 * Talks HTTP/1.1 over one blocking loopback connection, which the constructor opens and the
 * destructor closes. A request is built as text, written by `send_raw`, and answered by
 * `read_reply`, which takes its bytes from `buffer_` and has `fill` top that up from the socket
 * until a deadline. Bytes that follow a reply stay in `buffer_`, so the next `read_reply` or
 * `discard` starts with them. A failed connect leaves `fd_` at -1, which the sending and reading
 * methods treat as a connection that has ended.
 */
#include "web/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace telvaro::testing {

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::vector<std::string> HttpReply::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      out.push_back(v);
    }
  }
  return out;
}

HttpClient::HttpClient(std::uint16_t port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send_raw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; the default SIGPIPE would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t HttpClient::discard(std::size_t n) {
  // Bytes already buffered count first. With `n` = 100 and 30 buffered, the loop asks the socket
  // for at most 70, so whatever follows them stays unread.
  std::size_t done = std::min(n, buffer_.size());
  buffer_.erase(0, done);
  char chunk[65536];
  while (done < n && fd_ >= 0) {
    ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - done), 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool HttpClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A remainder below one millisecond is cut to 0 and counts as expired. A negative timeout must
  // not get to poll, which would then wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpClient::read_reply(bool head, std::chrono::milliseconds timeout) {
  // Fixed once for headers and body together, so a server that trickles bytes cannot stretch the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpReply reply;
  std::string_view head_text(buffer_.data(), end);
  auto line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  auto sp = status_line.find(' ');
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give 404.
  reply.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  // `head_text` ends before the blank line, so the last header has no line break after it:
  // `line_end` becomes npos there and the loop stops once that header is stored.
  while (line_end != std::string_view::npos) {
    head_text.remove_prefix(line_end + 2);
    line_end = head_text.find("\r\n");
    auto line = head_text.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // `head_text` points into `buffer_`, so this waits until the headers are copied; the 4 is the
  // blank line's "\r\n\r\n".
  buffer_.erase(0, end + 4);
  std::size_t length = 0;
  auto cl = reply.header("Content-Length");
  if (!cl.empty()) length = std::stoull(cl);
  // These replies carry no body even if they announce a length; waiting for one would run into the
  // deadline.
  if (head || reply.status == 204 || reply.status == 304 || reply.status < 200) length = 0;
  while (buffer_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

std::optional<HttpReply> HttpClient::request(
    std::string_view method, std::string_view target,
    std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // The address connected to, as a browser would name it, unless the test names another.
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || strcasecmp(k.c_str(), "Host") == 0;
  if (!has_host) req.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // An empty POST or PUT still says "Content-Length: 0", so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  send_raw(req);
  return read_reply(method == "HEAD");
}

bool HttpClient::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Peeking leaves the byte for a later read. Unread data therefore means "not closed", while end
  // of stream or an error means closed.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

std::optional<HttpReply> http_get(std::uint16_t port, std::string_view target) {
  HttpClient client(port);
  return client.request("GET", target);
}

}  // namespace telvaro::testing
