// The only translation units of the program that include Boost.Beast and Asio's networking are
// this one and session.cpp; everything else sees the plain Request and Response values of
// message.hpp.

#include "web/http/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "web/http/session.hpp"

namespace telvaro::web::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using Tcp = net::ip::tcp;
using detail::kUseTuple;

namespace {

std::string endpoint_text(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::errno_text(ec.value());
  return ec.message();
}

// A connection of the network: Beast's TCP stream, whose time limit covers the reads and writes
// that follow it, and the socket's own calls for what Beast has no words for (sendfile, a
// head held back until the body follows, the watch on a client that leaves).
class TcpTransport {
 public:
  explicit TcpTransport(Tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& stream() { return stream_; }
  void expires_after(std::chrono::milliseconds limit) { stream_.expires_after(limit); }
  void expires_at(std::chrono::steady_clock::time_point when) { stream_.expires_at(when); }
  void expires_never() { stream_.expires_never(); }
  void shutdown_send() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
  }
  void close() { stream_.close(); }

  bool direct() {
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    // Asio has made the socket non-blocking for its own reads already; asking again would
    // cost a system call per reply.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    return !ec;
  }
  std::size_t send_now(std::string_view bytes, bool more) {
    const ssize_t n = ::send(stream_.socket().native_handle(), bytes.data(), bytes.size(),
                             MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  ssize_t send_file(int fd, off_t& offset, std::size_t want) {
    return ::sendfile(stream_.socket().native_handle(), fd, &offset, want);
  }
  net::awaitable<bool> writable(std::chrono::milliseconds limit) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(stream_.get_executor(), limit);
    auto first = co_await (stream_.socket().async_wait(Tcp::socket::wait_write, kUseTuple) ||
                           timer.async_wait(kUseTuple));
    if (first.index() != 0) co_return false;
    auto [ec] = std::get<0>(first);
    co_return !ec;
  }

  void watch_peer(std::shared_ptr<core::CancelSource> gone) {
    auto& peer = stream_.socket();
    peer.async_wait(Tcp::socket::wait_read, [gone = std::move(gone), fd = peer.native_handle()](
                                                const boost::system::error_code& wait_ec) {
      if (wait_ec) return;
      // Readable: either the end of the stream (the client left) or its next request.
      char next = 0;
      const ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        gone->cancel();
      }
    });
  }
  // The wait is the only operation on the socket while a handler runs: cancelling the socket's
  // operations ends it, and with it the request's cancellation source.
  void stop_watching() {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  beast::tcp_stream stream_;
};

using TcpSession = detail::Session<TcpTransport>;

}  // namespace

core::Result<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  auto fail_with = [&](std::string_view why) {
    return core::fail(fmt::format("address {}: {}", address, why), core::ErrorKind::invalid);
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail_with("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail_with("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail_with("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

// A network thread and what only it touches: its connections' coroutines run on its io_context,
// so that those of different threads share nothing but the handler and the large-body turns.
struct NetworkThread {
  // Everything a connection's coroutine touches comes before `io`, so that it is still there
  // when the coroutine ends: when the server gives up waiting for a connection, its coroutine
  // is not finished until io_context's destructor destroys it.
  std::unordered_set<TcpSession*> connections;
  detail::DateCache dates;
  // Connections on this thread; read by the accepting thread to choose the least busy one.
  std::atomic<std::size_t> load{0};
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

std::vector<std::unique_ptr<NetworkThread>> network_threads(int asked) {
  const unsigned count = asked > 0 ? static_cast<unsigned>(asked)
                                   : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::unique_ptr<NetworkThread>> threads;
  for (unsigned i = 0; i < count; ++i) threads.push_back(std::make_unique<NetworkThread>());
  return threads;
}

struct Server::Impl {
  Impl(ServerOptions opts, Handler& h)
      : shared(std::move(opts), h), threads(network_threads(shared.options.network_threads)) {}

  // Everything a connection's coroutine touches comes before `threads` (see NetworkThread).
  detail::Shared shared;

  // Shared with the threads that wait in serve() and shutdown().
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;
  bool accept_done = false;
  std::optional<core::Error> serve_error;

  std::vector<std::unique_ptr<NetworkThread>> threads;
  // Accepts on the first network thread.
  Tcp::acceptor acceptor{threads.front()->io};
  std::uint16_t port = 0;

  net::awaitable<void> accept_loop();
  NetworkThread& least_busy();
  // Serves one accepted connection on its network thread.
  net::awaitable<void> connection(NetworkThread& on, Tcp::socket socket);
  // On every network thread, closes its connections (the idle ones only, or all); then, once
  // every thread has, runs `then`.
  void close_connections(bool idle_only, std::function<void()> then = {});
  // Stops accepting and closes the connections (the idle ones only, or all) on every thread.
  void stop(bool idle_only);
  bool running() const { return threads.front()->thread.joinable(); }
};

void Server::Impl::close_connections(bool idle_only, std::function<void()> then) {
  auto left = std::make_shared<std::atomic<std::size_t>>(threads.size());
  for (auto& thread : threads) {
    net::post(thread->io, [&on = *thread, idle_only, left, then] {
      for (auto* session : on.connections) {
        if (!idle_only || session->idle()) session->transport().close();
      }
      if (left->fetch_sub(1) == 1 && then) then();
    });
  }
}

void Server::Impl::stop(bool idle_only) {
  shared.stopping = true;
  net::post(acceptor.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  close_connections(idle_only);
  shared.wake_body_waiters();
}

NetworkThread& Server::Impl::least_busy() {
  NetworkThread* best = threads.front().get();
  for (auto& thread : threads) {
    if (thread->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) {
      best = thread.get();
    }
  }
  return *best;
}

net::awaitable<void> Server::Impl::accept_loop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The new connection is handed to the network thread with the fewest, ready to run there.
    NetworkThread& on = least_busy();
    auto [ec, socket] = co_await acceptor.async_accept(on.io, kUseTuple);
    if (ec) {
      if (shared.stopping) break;
      // Running out of descriptors or a connection reset before accept: wait and go on.
      if (ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
          ec == net::error::no_buffer_space || ec.value() == ENFILE || ec.value() == ENOMEM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        net::steady_timer timer(acceptor.get_executor(), backoff);
        co_await timer.async_wait(kUseTuple);
        continue;
      }
      std::lock_guard lock(mu);
      serve_error =
          core::Error(fmt::format("accept tcp {}: {}", shared.options.address, error_text(ec)));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    {
      std::lock_guard lock(mu);
      ++live;
    }
    on.load.fetch_add(1, std::memory_order_relaxed);
    net::co_spawn(on.io, connection(on, std::move(socket)), net::detached);
  }
  std::lock_guard lock(mu);
  accept_done = true;
  cv.notify_all();
}

net::awaitable<void> Server::Impl::connection(NetworkThread& on, Tcp::socket socket) {
  boost::system::error_code ec;
  std::string remote = endpoint_text(socket.remote_endpoint(ec));
  TcpSession session(shared, TcpTransport(std::move(socket)), on.dates, std::move(remote));
  on.connections.insert(&session);
  struct Exit {
    Impl& self;
    NetworkThread& on;
    TcpSession* session;
    ~Exit() {
      on.connections.erase(session);
      on.load.fetch_sub(1, std::memory_order_relaxed);
      std::lock_guard lock(self.mu);
      --self.live;
      self.cv.notify_all();
    }
  } exit_guard{*this, on, &session};
  co_await session.run();
}

Server::Server(ServerOptions options, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

Server::~Server() {
  auto& s = *impl_;
  s.shared.cancel.cancel();
  s.stop(false);
  for (auto& thread : s.threads) thread->work.reset();
  if (s.running()) {
    // Give the coroutines a moment to see their sockets closed, then stop whatever is left.
    {
      std::unique_lock lock(s.mu);
      s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.live == 0 && s.accept_done; });
    }
    for (auto& thread : s.threads) thread->io.stop();
    for (auto& thread : s.threads) thread->thread.join();
  }
  // The coroutines still suspended are destroyed with their threads' io_contexts, in turn; none
  // of them may wake a waiter on a thread whose io_context is already gone.
  s.shared.join();
}

core::Result<void> Server::listen() {
  auto& s = *impl_;
  auto failure = [&](std::string_view what) {
    return core::fail(fmt::format("listen tcp {}: {}", s.shared.options.address, what));
  };
  auto hp = split_host_port(s.shared.options.address);
  if (!hp) return failure(hp.error().message());
  auto [host, port] = std::move(*hp);

  boost::system::error_code ec;
  Tcp::endpoint endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or plain IPv4 without IPv6.
    Tcp::resolver resolver(s.acceptor.get_executor());
    auto results = resolver.resolve(Tcp::v6(), "::", port, Tcp::resolver::numeric_host, ec);
    if (ec) return failure(fmt::format("lookup port {}: {}", port, error_text(ec)));
    endpoint = results.begin()->endpoint();
    Tcp::acceptor probe(s.acceptor.get_executor());
    probe.open(Tcp::v6(), ec);
    if (ec) {
      endpoint = Tcp::endpoint(Tcp::v4(), endpoint.port());
      ec.clear();
    } else {
      dual_stack = true;
    }
  } else {
    Tcp::resolver resolver(s.acceptor.get_executor());
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      return failure(fmt::format("lookup {}: {}", host, ec ? error_text(ec) : "no such host"));
    }
    // A name with several addresses (localhost) is listened on at one of them, IPv4 first.
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) return failure("socket: " + error_text(ec));
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (dual_stack) s.acceptor.set_option(net::ip::v6_only(false), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) {
    s.acceptor.close();
    return failure("bind: " + error_text(ec));
  }
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.close();
    return failure("listen: " + error_text(ec));
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  net::co_spawn(s.acceptor.get_executor(), s.accept_loop(), net::detached);
  for (auto& thread : s.threads) {
    thread->thread = std::thread([&io = thread->io] {
      // sendfile to a client that has gone raises SIGPIPE, which would end the process;
      // blocked here, it stays pending on this thread and sendfile reports EPIPE instead.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      io.run();
    });
  }
  return {};
}

std::uint16_t Server::port() const {
  return impl_->port;
}

core::Result<void> Server::serve() {
  auto& s = *impl_;
  if (!s.running()) return core::fail("http: server is not listening");
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.accept_done; });
  if (s.serve_error) return core::fail(*s.serve_error);
  return {};
}

core::Result<void> Server::run() {
  TELVARO_TRY(listen());
  return serve();
}

core::Result<void> Server::shutdown(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!s.running()) return {};
  s.stop(true);
  std::unique_lock lock(s.mu);
  if (s.cv.wait_until(lock, deadline, [&] { return s.live == 0 && s.accept_done; })) return {};
  lock.unlock();
  // Out of time: cut off what is still running. The connections go first, so that a handler
  // that stops on the cancellation finds nobody left to answer.
  s.close_connections(false, [&s] { s.shared.cancel.cancel(); });
  return core::fail("context deadline exceeded", core::ErrorKind::deadline_exceeded);
}

}  // namespace telvaro::web::http
