/*
 * Serves HTTP/1.1 over loopback with one acceptor thread and one thread for each connection. The
 * acceptor polls the listening socket and hands each client to serve(), which reads a request,
 * calls the handler, records the request and writes the reply, then loops for the next one. The
 * request log and the thread list are shared under mu_, while the stop flag and the counters are
 * atomic. Waits for input time out every 50 ms to look at stop_, which lets the destructor join
 * the threads.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace telvaro::testing {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process. The call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

std::string gzip_compress(std::string_view data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room for the
  // whole stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one and servers in parallel tests do not collide.
  // getsockname below reads back the number chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_.store(true);
  cv_.notify_all();
  // The acceptor is joined first: after that nothing adds to threads_ and nothing polls the
  // listening socket, so it can be closed.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock but joined without it, because serve() takes mu_ to
    // record a request and would otherwise deadlock with this join.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeHttpServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeHttpServer::wait_abandoned(std::size_t n, int seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return abandoned_.load() >= n; });
}

void FakeHttpServer::accept_loop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] {
      // Closing here, after serve() returns, covers each of its early returns.
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeHttpServer::serve(int fd) {
  std::string buffer;
  // Reads more into `buffer`; false when the connection ended or the server stops.
  auto fill = [&]() {
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      if (ready < 0) return false;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  for (;;) {
    std::size_t end;
    // The buffer is searched before reading, since it may already hold the next request from an
    // earlier read.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    FakeRequest req;
    std::string_view head(buffer.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    if (line_end != std::string_view::npos) {
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        auto colon = h.find(':');
        if (colon != std::string_view::npos) {
          std::string_view value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
          if (iequal(h.substr(0, colon), "Content-Length")) {
            content_length = std::stoul(std::string(value));
          }
        }
        // The last header has no line end after it, because `head` stops before the blank line.
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    // What remains after the head and its 4 closing bytes is the start of the body, perhaps
    // followed by another request.
    buffer.erase(0, end + 4);
    while (buffer.size() < content_length) {
      if (!fill()) return;
    }
    req.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);

    // The handler runs without mu_, so it may call requests(), but several connections can be
    // inside it at once. The request is recorded after the handler returns and before any reply is
    // sent, so a client holding the reply finds it counted.
    FakeReply reply = handler_(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (reply.stall) {
      // Hold on until the client gives up (or the server stops).
      while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) continue;
        char c;
        // Peeking returns 0 once the client has closed and a negative value on an error. Both
        // count as abandoned; a stop of the server does not.
        if (::recv(fd, &c, 1, MSG_PEEK) <= 0) {
          abandoned_.fetch_add(1);
          cv_.notify_all();
          return;
        }
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.gzip_zeros > 0) {
      // The compressed size is not known in advance, so no Content-Length is sent and closing the
      // connection marks the end.
      out += "Content-Encoding: gzip\r\nConnection: close\r\n\r\n";
      if (!send_all(fd, out)) return;
      z_stream z{};
      deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
      std::string zeros(1 << 20, '\0');
      std::string chunk(1 << 16, '\0');
      std::uint64_t left = reply.gzip_zeros;
      bool ok = true;
      while (ok && !stop_.load()) {
        // For 2.5 MiB the rounds take 1, 1 and 0.5 MiB; the last leaves 0 and so passes Z_FINISH.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        left -= take;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(take);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled chunk means zlib may hold more output, so it is called again before
        // new input is given.
        do {
          z.next_out = reinterpret_cast<Bytef*>(chunk.data());
          z.avail_out = static_cast<uInt>(chunk.size());
          deflate(&z, flush);
          const std::size_t have = chunk.size() - z.avail_out;
          if (have > 0 && !send_all(fd, std::string_view(chunk.data(), have))) ok = false;
        } while (ok && z.avail_out == 0);
        if (left == 0) break;
      }
      deflateEnd(&z);
      return;
    }
    // Compression comes before the length is written, because Content-Length counts the bytes
    // actually sent.
    std::string body = reply.gzip ? gzip_compress(reply.body) : std::move(reply.body);
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A HEAD reply keeps the length of the body but must not carry it, or the client would read it
    // as the next reply.
    if (req.method != "HEAD") out += body;
    if (!send_all(fd, out)) return;
  }
}

}  // namespace telvaro::testing
