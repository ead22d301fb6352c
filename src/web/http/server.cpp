// The only translation unit of the program that includes Boost.Beast and Asio's networking;
// everything else sees the plain Request and Response values of message.hpp.

#include "web/http/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "web/http/fileserve.hpp"

namespace telvaro::web::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = net::ip::tcp;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Where a handler that may block runs.
enum class Queue { workers, tools, lookups };
constexpr std::size_t kChunk = 64 * 1024;
// The most bytes of a reply held in memory that one write is asked to move.
constexpr std::size_t kWritePiece = 256 * 1024;
// The most one sendfile call is asked to move before the other connections get a turn.
constexpr std::size_t kSendfileRun = 1024 * 1024;
// Request bodies above this size (and those of unknown size) are large: at most kLargeBodies
// of them are read and handled at once, the others wait their turn before a byte of theirs is
// read, so that many uploads at once cannot fill the memory.
constexpr std::uint64_t kSmallBody = 64 * 1024;
constexpr int kLargeBodies = 2;
// A large body holds one of the turns while it comes in, so it must keep coming: after a grace
// as long as the head's time limit, at least this many bytes per second on average. A client
// that trickles a byte now and then is let go instead of holding the turn for hours; the
// slowest real uplink moves many times this.
constexpr std::uint64_t kMinBodyRate = 16 * 1024;

// The status with which a request whose body framing this server does not take is refused (its
// connection ends, since where the next request begins is unknown), or 0. Only "chunked" on its
// own is read: with another coding the length of the body is unknown, whatever a Content-Length
// beside it claims (a front end may have framed the body by one and this server by the other),
// and an HTTP/1.0 request cannot have codings at all: 400 (also for chunked twice). The chunked
// framing under a coding that this server cannot undo ("gzip, chunked"): 501.
template <class Fields>
int framing_refusal(const Fields& fields, unsigned version) {
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return 0;
  if (version < 11) return 400;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    for (;;) {
      const auto comma = value.find(',');
      // Empty list elements count for nothing, as in every list field.
      if (auto coding = trim_ows(value.substr(0, comma)); !coding.empty()) {
        codings.push_back(coding);
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  auto chunked = [](std::string_view coding) { return iequals(coding, "chunked"); };
  // Chunked must come last, and only once.
  if (codings.empty() || !chunked(codings.back()) ||
      std::any_of(codings.begin(), codings.end() - 1, chunked)) {
    return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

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

// The Date header, formatted once per second (each network thread has its own).
class DateCache {
 public:
  const std::string& now() {
    std::time_t t = std::time(nullptr);
    if (t != last_) {
      last_ = t;
      text_ = format_http_date(t);  // English names whatever the C locale says
    }
    return text_;
  }

 private:
  std::time_t last_ = 0;
  std::string text_;
};

// A request target in absolute form ("http://host:8080/path?q"), as a client talking to a
// proxy sends it: its authority and the target in origin form ("/path?q"; "/" for no path).
struct AbsoluteForm {
  std::string authority;
  std::string origin_form;
};

// Nothing for a target that is not in absolute form (the origin form "/path", "*"); a failure
// for an absolute form that cannot name this server (another scheme, no host, user
// information, a fragment).
core::Result<std::optional<AbsoluteForm>> absolute_form(std::string_view target) {
  if (target.starts_with('/') || target == "*") return std::nullopt;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = core::ascii_lower(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return core::fail("request target: unsupported scheme", core::ErrorKind::invalid);
  }
  std::string_view rest = target.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      rest.find('#') != std::string_view::npos) {
    return core::fail("request target: invalid absolute form", core::ErrorKind::invalid);
  }
  AbsoluteForm out{.authority = std::string(authority), .origin_form = std::string(rest)};
  if (!out.origin_form.starts_with('/')) out.origin_form.insert(0, "/");
  return out;
}

// The head of a reply whose body follows from a BodySource, written straight into one text, as
// Beast's serializer writes it (fields in their order, then Date, Content-Length and Connection
// as the reply and the connection need them). Beast would first build a list of fields, each
// its own allocation, and then copy it out, for every seek of a player. Nothing when the reply
// sets a field whose handling is Beast's own (Connection, Content-Length, Transfer-Encoding) or
// holds a line break: Beast writes that head.
std::optional<std::string> plain_head(const Response& res, unsigned version, bool keep_alive,
                                      bool bodyless, std::uint64_t size, std::string_view date) {
  auto breaks_line = [](std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return c == '\r' || c == '\n'; });
  };
  for (const auto& f : res.headers) {
    if (iequals(f.name, "Connection") || iequals(f.name, "Content-Length") ||
        iequals(f.name, "Transfer-Encoding") || breaks_line(f.name) || breaks_line(f.value)) {
      return std::nullopt;
    }
  }
  const auto status = static_cast<unsigned>(res.status);
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string head;
  head.reserve(256);
  head += "HTTP/";
  core::append_decimal(head, version / 10);
  head += '.';
  core::append_decimal(head, version % 10);
  head += ' ';
  core::append_decimal(head, status);
  head += ' ';
  head += reason;
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  for (const auto& f : res.headers) field(f.name, f.value);
  if (!res.headers.has("Date")) field("Date", date);
  if (!bodyless) {
    head += "Content-Length: ";
    core::append_decimal(head, size);
    head += "\r\n";
  }
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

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

struct Connection;

// A network thread and what only it touches: its connections' coroutines run on its io_context,
// so that those of different threads share nothing but the handler and the large-body turns.
struct NetworkThread {
  // Everything a connection's coroutine touches comes before `io`, so that it is still there
  // when the coroutine ends: when the server gives up waiting for a connection, its coroutine
  // is not finished until io_context's destructor destroys it.
  std::unordered_set<Connection*> connections;
  DateCache dates;
  // Connections on this thread; read by the accepting thread to choose the least busy one.
  std::atomic<std::size_t> load{0};
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

struct Connection {
  Connection(NetworkThread& on, Tcp::socket socket) : thread(on), stream(std::move(socket)) {}
  NetworkThread& thread;
  beast::tcp_stream stream;
  bool idle = true;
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
      : options(std::move(opts)),
        handler(h),
        pool(static_cast<std::size_t>(options.workers)),
        lookups(static_cast<std::size_t>(std::max(options.lookup_workers, 1))),
        threads(network_threads(options.network_threads)) {}

  // Everything a connection's coroutine touches comes before `threads` (see NetworkThread).
  ServerOptions options;
  Handler& handler;
  core::CancelSource cancel;
  std::atomic<bool> stopping{false};

  // Requests with a large body being read or handled, and the timers of those waiting for
  // their turn (each woken on its own network thread).
  std::mutex body_mu;
  int large_bodies = 0;
  std::list<std::shared_ptr<net::steady_timer>> body_waiters;

  // Shared with the threads that wait in serve() and shutdown().
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;
  bool accept_done = false;
  std::optional<core::Error> serve_error;

  net::thread_pool pool;
  // Requests that run a tool, one at a time (others wait their turn), away from `pool`.
  net::thread_pool tools{1};
  // Online lookups, away from `pool`; those running and waiting are counted, and one more than
  // the queue takes is turned away.
  net::thread_pool lookups;
  std::atomic<int> lookups_in_work{0};
  std::vector<std::unique_ptr<NetworkThread>> threads;
  // Accepts on the first network thread.
  Tcp::acceptor acceptor{threads.front()->io};
  std::uint16_t port = 0;

  net::awaitable<void> accept_loop();
  NetworkThread& least_busy();
  net::awaitable<void> session(NetworkThread& on, Tcp::socket socket);
  net::awaitable<bool> write(Connection& conn, const Request& req, Response& res, unsigned version,
                             bool keep_alive);
  net::awaitable<void> refuse(Connection& conn, const Request& req, Response res, unsigned version);
  net::awaitable<bool> writable(Connection& conn);
  Response serve_now(Request& req);
  // On every network thread, closes its connections (the idle ones only, or all); then, once
  // every thread has, runs `then`.
  void close_connections(bool idle_only, std::function<void()> then = {});
  // Waits, within the idle limit, until fewer than kLargeBodies large bodies are in work and
  // takes one of the turns; false when the limit passed or the server is stopping.
  net::awaitable<bool> take_body_turn(NetworkThread& on);
  void give_body_turn();
  void wake_body_waiters() {
    std::lock_guard lock(body_mu);
    // Each timer is cancelled on its own thread, after its waiter has begun to wait.
    for (const auto& timer : body_waiters) {
      net::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
  // Stops accepting and closes the connections (the idle ones only, or all) on every thread.
  void stop(bool idle_only);
  bool running() const { return threads.front()->thread.joinable(); }

  void connection_ended() {
    std::lock_guard lock(mu);
    --live;
    cv.notify_all();
  }
};

Response Server::Impl::serve_now(Request& req) {
  try {
    return handler.serve(req);
  } catch (...) {
    // The router's recovery catches aborting handlers; this is only the last net.
    return Response(500);
  }
}

net::awaitable<bool> Server::Impl::take_body_turn(NetworkThread& on) {
  const auto deadline = std::chrono::steady_clock::now() + options.idle_timeout;
  for (;;) {
    std::shared_ptr<net::steady_timer> timer;
    std::list<std::shared_ptr<net::steady_timer>>::iterator entry;
    {
      std::lock_guard lock(body_mu);
      if (large_bodies < kLargeBodies) {
        ++large_bodies;
        break;
      }
      if (stopping || std::chrono::steady_clock::now() >= deadline) co_return false;
      timer = std::make_shared<net::steady_timer>(on.io, deadline);
      entry = body_waiters.insert(body_waiters.end(), timer);
    }
    co_await timer->async_wait(kUseTuple);
    std::lock_guard lock(body_mu);
    body_waiters.erase(entry);
  }
  co_return true;
}

void Server::Impl::give_body_turn() {
  {
    std::lock_guard lock(body_mu);
    --large_bodies;
  }
  // Every waiter looks again; the first to run takes the turn, the others wait on.
  wake_body_waiters();
}

void Server::Impl::close_connections(bool idle_only, std::function<void()> then) {
  auto left = std::make_shared<std::atomic<std::size_t>>(threads.size());
  for (auto& thread : threads) {
    net::post(thread->io, [&on = *thread, idle_only, left, then] {
      for (auto* conn : on.connections) {
        if (!idle_only || conn->idle) conn->stream.close();
      }
      if (left->fetch_sub(1) == 1 && then) then();
    });
  }
}

void Server::Impl::stop(bool idle_only) {
  stopping = true;
  net::post(acceptor.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  close_connections(idle_only);
  wake_body_waiters();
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
      if (stopping) break;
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
      serve_error = core::Error(fmt::format("accept tcp {}: {}", options.address, error_text(ec)));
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
    net::co_spawn(on.io, session(on, std::move(socket)), net::detached);
  }
  std::lock_guard lock(mu);
  accept_done = true;
  cv.notify_all();
}

// A reply after which the connection ends, because the rest of the request (its head or its
// body) is never read.
net::awaitable<void> Server::Impl::refuse(Connection& conn, const Request& req, Response res,
                                          unsigned version) {
  co_await write(conn, req, res, version, false);
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> Server::Impl::session(NetworkThread& on, Tcp::socket socket) {
  Connection conn(on, std::move(socket));
  on.connections.insert(&conn);
  struct Exit {
    Impl& self;
    Connection* conn;
    ~Exit() {
      conn->thread.connections.erase(conn);
      conn->thread.load.fetch_sub(1, std::memory_order_relaxed);
      self.connection_ended();
    }
  } exit_guard{*this, &conn};

  boost::system::error_code ec;
  const std::string remote = endpoint_text(conn.stream.socket().remote_endpoint(ec));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (stopping) co_return;
    // Waiting for the next request costs no buffer: its first bytes land in a small array
    // in this frame, and the buffer is only grown once a request is coming.
    conn.idle = true;
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      char peek[512];
      conn.stream.expires_after(first ? options.header_timeout : options.idle_timeout);
      auto [read_ec, n] = co_await conn.stream.async_read_some(net::buffer(peek), kUseTuple);
      if (read_ec) co_return;
      auto dst = buffer.prepare(n);
      std::memcpy(dst.data(), peek, n);
      buffer.commit(n);
    }
    conn.idle = false;
    if (!first) conn.stream.expires_after(options.header_timeout);
    first = false;

    Request req;  // filled once the head is read; refusals before that see an empty one
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route sets the real limit once the head is read; until then the parser must not
    // refuse a Content-Length over its own default of 1 MiB.
    parser.body_limit(boost::none);
    // A head that came whole with the first bytes (nearly every one does) is parsed at once;
    // an asynchronous read would first have to queue its completion on the thread.
    beast::error_code head_ec;
    buffer.consume(parser.put(buffer.data(), head_ec));
    if (head_ec == bhttp::error::need_more) {
      auto [read_ec, read_n] =
          co_await bhttp::async_read_header(conn.stream, buffer, parser, kUseTuple);
      head_ec = read_ec;
    }
    if (head_ec) {
      if (head_ec == bhttp::error::header_limit) {
        co_await refuse(conn, req, Response::status_reply(431), 11);
      } else if (head_ec != beast::error::timeout && head_ec != net::error::eof &&
                 head_ec != net::error::operation_aborted &&
                 head_ec != bhttp::error::end_of_stream &&
                 head_ec.category() != boost::system::system_category()) {
        co_await refuse(conn, req, Response::status_reply(400), 11);
      }
      co_return;
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();

    // One Host field, and an HTTP/1.1 request always has it; otherwise which site is meant is
    // unclear, and so is where the next request begins: 400, and the connection ends.
    const std::size_t hosts = msg.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && version >= 11)) {
      co_await refuse(conn, req, Response::status_reply(400), version);
      co_return;
    }
    if (const int refusal = framing_refusal(msg, version); refusal != 0) {
      co_await refuse(conn, req, Response::status_reply(refusal), version);
      co_return;
    }
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // A target in absolute form is served as its path. Its authority takes the place of the
    // Host field, as the HTTP rules ask, so the host checks see the name the client used.
    auto absolute = absolute_form(req.target);
    if (!absolute) {
      co_await refuse(conn, req, Response::status_reply(400), version);
      co_return;
    }
    if (*absolute) req.target = std::move((*absolute)->origin_form);
    auto qmark = req.target.find('?');
    auto decoded = percent_decode(std::string_view(req.target).substr(0, qmark));
    if (!decoded) {
      co_await refuse(conn, req, Response::status_reply(400), version);
      co_return;
    }
    req.path = std::move(*decoded);
    if (qmark != std::string::npos) req.raw_query = req.target.substr(qmark + 1);
    for (const auto& field : msg) {
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (*absolute) req.headers.set("Host", std::move((*absolute)->authority));
    req.remote_addr = remote;
    req.ctx = cancel.context();

    // The route decides how large a body it takes before any of it is read.
    const std::uint64_t limit = handler.body_limit(req);
    // Given back once the handler has answered and the body is dropped.
    struct BodyTurn {
      Impl* self = nullptr;
      ~BodyTurn() { give_back(); }
      void give_back() {
        if (self != nullptr) std::exchange(self, nullptr)->give_body_turn();
      }
    } turn;
    if (!parser.is_done()) {
      if (parser.content_length() && *parser.content_length() > limit) {
        co_await refuse(conn, req, handler.body_too_large(req), version);
        co_return;
      }
      if (!parser.content_length() || *parser.content_length() > kSmallBody) {
        if (!co_await take_body_turn(on)) {
          if (!stopping) co_await refuse(conn, req, Response::status_reply(503), version);
          co_return;
        }
        turn.self = this;
      }
      parser.body_limit(limit);
      if (bhttp::token_list(msg[bhttp::field::expect]).exists("100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        conn.stream.expires_after(options.idle_timeout);
        auto [w_ec, w_n] = co_await net::async_write(
            conn.stream, net::buffer(kContinue.data(), kContinue.size()), kUseTuple);
        if (w_ec) co_return;
      }
      // From here the body is owed at the least rate, when it holds a turn.
      const auto body_start = std::chrono::steady_clock::now();
      std::uint64_t received = 0;
      while (!parser.is_done()) {
        auto expiry = std::chrono::steady_clock::now() + options.idle_timeout;
        if (turn.self != nullptr) {
          const auto owed = std::chrono::microseconds(received * 1'000'000 / kMinBodyRate);
          expiry = std::min(expiry, body_start + options.header_timeout + owed);
        }
        conn.stream.expires_at(expiry);
        auto [body_ec, body_n] =
            co_await bhttp::async_read_some(conn.stream, buffer, parser, kUseTuple);
        received += body_n;
        if (body_ec == bhttp::error::body_limit) {
          co_await refuse(conn, req, handler.body_too_large(req), version);
          co_return;
        }
        // A malformed body (a broken chunk) gets 400; the connection ends either way.
        if (body_ec &&
            body_ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
            body_ec != bhttp::error::end_of_stream && body_ec != bhttp::error::partial_message) {
          co_await refuse(conn, req, Response::status_reply(400), version);
          co_return;
        }
        if (body_ec) co_return;
      }
    }
    req.body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();
    conn.stream.expires_never();

    Response res;
    bool answered = false;
    if (handler.runs_inline(req)) {
      req.may_wait = false;
      res = serve_now(req);
      req.may_wait = true;
      answered = !res.run_on_worker;
    }
    // A place on the lookup queue, given back once the lookup has answered.
    struct LookupPlace {
      std::atomic<int>* count = nullptr;
      ~LookupPlace() { give_back(); }
      void give_back() {
        if (count != nullptr)
          std::exchange(count, nullptr)->fetch_sub(1, std::memory_order_relaxed);
      }
    } lookup;
    Queue queue = Queue::workers;
    if (!answered) {
      if (handler.runs_tool(req)) {
        queue = Queue::tools;
      } else if (handler.runs_lookup(req)) {
        queue = Queue::lookups;
        const int places = options.lookup_workers + options.lookup_backlog;
        if (lookups_in_work.fetch_add(1, std::memory_order_relaxed) >= places) {
          lookups_in_work.fetch_sub(1, std::memory_order_relaxed);
          res = handler.lookups_busy(req);
          answered = true;
        } else {
          lookup.count = &lookups_in_work;
        }
      }
    }
    if (!answered) {
      // While the handler runs, a client that closes its connection cancels the request's
      // Context, so that an online lookup or a tool run nobody waits for any more stops.
      auto gone = std::make_shared<core::CancelSource>(cancel.context());
      auto watching = std::make_shared<bool>(true);
      req.ctx = gone->context();
      auto& peer = conn.stream.socket();
      peer.async_wait(Tcp::socket::wait_read, [gone, watching, fd = peer.native_handle()](
                                                  const boost::system::error_code& wait_ec) {
        if (wait_ec || !*watching) return;
        // Readable: either the end of the stream (the client left) or its next request.
        char next = 0;
        const ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          gone->cancel();
        }
      });
      // Each co_await stands in its own statement: GCC 12 mishandles the temporaries of a
      // co_await inside a conditional expression.
      auto run = [this, &req]() -> net::awaitable<Response> { co_return serve_now(req); };
      if (queue == Queue::tools) {
        res = co_await net::co_spawn(tools, run, net::use_awaitable);
      } else if (queue == Queue::lookups) {
        res = co_await net::co_spawn(lookups, run, net::use_awaitable);
      } else {
        res = co_await net::co_spawn(pool, run, net::use_awaitable);
      }
      *watching = false;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
    // The body is no longer needed: its memory and its turn go to the next large request.
    std::string().swap(req.body);
    turn.give_back();
    lookup.give_back();
    const bool keep = keep_alive && !res.close && !stopping;
    if (!co_await write(conn, req, res, version, keep) || !keep) {
      boost::system::error_code ignored;
      conn.stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

net::awaitable<bool> Server::Impl::write(Connection& conn, const Request& req, Response& res,
                                         unsigned version, bool keep_alive) {
  const bool head = req.method == "HEAD";
  const bool bodyless =
      (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  const std::uint64_t size = res.body_size();

  auto fill = [&](auto& msg) {
    msg.result(static_cast<unsigned>(res.status));
    msg.version(version);
    for (const auto& f : res.headers) msg.insert(f.name, f.value);
    if (!res.headers.has("Date")) msg.set(bhttp::field::date, conn.thread.dates.now());
    if (!bodyless) msg.content_length(size);
    msg.keep_alive(keep_alive);
  };

  if (!res.source) {
    bhttp::response<bhttp::string_body> msg;
    fill(msg);
    if (!head && !bodyless) msg.body() = std::move(res.body);
    conn.stream.expires_after(options.idle_timeout);
    bhttp::response_serializer<bhttp::string_body> sr(msg);
    // A large body goes out in pieces, each its own turn on this thread, so that a reply of
    // megabytes does not hold up the other connections while the kernel copies it.
    sr.limit(kWritePiece);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, sr, kUseTuple);
    co_return !ec;
  }

  auto& socket = conn.stream.socket();
  boost::system::error_code nb_ec;
  // Asio has made the socket non-blocking for its own reads already; asking again would cost a
  // system call per reply.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, nb_ec);
  bool use_sendfile = !nb_ec;
  const bool body_follows = !head && !bodyless && size > 0;
  {
    std::string header;
    if (auto plain =
            plain_head(res, version, keep_alive, bodyless, size, conn.thread.dates.now())) {
      header = std::move(*plain);
    } else {
      bhttp::response<bhttp::empty_body> msg;
      fill(msg);
      bhttp::response_serializer<bhttp::empty_body> sr(msg);
      sr.split(true);
      beast::error_code sr_ec;
      sr.next(sr_ec, [&](beast::error_code&, const auto& buffers) {
        header.resize(net::buffer_size(buffers));
        net::buffer_copy(net::buffer(header), buffers);
      });
      if (sr_ec) co_return false;
    }
    // The head goes out with the first bytes of the body in one segment, as a static file
    // server corks it, instead of in a packet of its own that wakes the client for nothing:
    // MSG_MORE holds it until the body follows, whose last write pushes everything.
    std::size_t done = 0;
    if (!nb_ec) {
      const ssize_t n = ::send(socket.native_handle(), header.data(), header.size(),
                               MSG_NOSIGNAL | (body_follows ? MSG_MORE : 0));
      if (n > 0) done = static_cast<std::size_t>(n);
    }
    if (done < header.size()) {
      conn.stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await net::async_write(
          conn.stream, net::buffer(header.data() + done, header.size() - done), kUseTuple);
      if (ec) co_return false;
    }
  }
  if (head || bodyless) co_return true;
  // File bytes go from the page cache to the socket with sendfile, without passing through
  // this process; text pieces (and files sendfile cannot handle) are read into a buffer and
  // written. Each piece gets a fresh time limit: a stream to a slow player may run for hours,
  // but a client that stops reading altogether is let go after the idle limit.
  BodySource& source = *res.source;
  std::unique_ptr<char[]> chunk;
  std::uint64_t sent = 0;
  while (sent < size) {
    if (auto run = use_sendfile ? source.file_run() : std::nullopt) {
      auto offset = static_cast<off_t>(run->offset);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(run->length, kSendfileRun));
      const ssize_t moved = ::sendfile(socket.native_handle(), run->fd, &offset, want);
      if (moved > 0) {
        source.skip(static_cast<std::uint64_t>(moved));
        sent += static_cast<std::uint64_t>(moved);
        if (sent == size) break;
        if (static_cast<std::size_t>(moved) < want) {
          // The socket's buffer is full: wait until the client has taken some of it.
          if (!co_await writable(conn)) co_return false;
        } else {
          co_await net::post(conn.thread.io, net::use_awaitable);  // the others' turn
        }
        continue;
      }
      if (moved == 0) co_return false;  // the file shrank: the promised length cannot be kept
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await writable(conn)) co_return false;
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS) co_return false;
      use_sendfile = false;  // a file system without sendfile: read and write instead
      continue;
    }
    if (!chunk) chunk.reset(new char[kChunk]);
    auto got = source.read(std::span<char>(chunk.get(), kChunk));
    if (!got || *got == 0) co_return false;  // the promised length can no longer be kept
    conn.stream.expires_after(options.idle_timeout);
    auto [w_ec, w_n] =
        co_await net::async_write(conn.stream, net::buffer(chunk.get(), *got), kUseTuple);
    if (w_ec) co_return false;
    sent += *got;
  }
  co_return true;
}

// Waits until the socket takes more bytes: false when the connection failed or was closed, or
// the client read nothing for the idle limit.
net::awaitable<bool> Server::Impl::writable(Connection& conn) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer limit(conn.thread.io, options.idle_timeout);
  auto first = co_await (conn.stream.socket().async_wait(Tcp::socket::wait_write, kUseTuple) ||
                         limit.async_wait(kUseTuple));
  if (first.index() != 0) co_return false;
  auto [ec] = std::get<0>(first);
  co_return !ec;
}

Server::Server(ServerOptions options, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

Server::~Server() {
  auto& s = *impl_;
  s.cancel.cancel();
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
  {
    std::lock_guard lock(s.body_mu);
    s.body_waiters.clear();
  }
  s.pool.join();
  s.tools.join();
  s.lookups.join();
}

core::Result<void> Server::listen() {
  auto& s = *impl_;
  auto failure = [&](std::string_view what) {
    return core::fail(fmt::format("listen tcp {}: {}", s.options.address, what));
  };
  auto hp = split_host_port(s.options.address);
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
  s.close_connections(false, [&s] { s.cancel.cancel(); });
  return core::fail("context deadline exceeded", core::ErrorKind::deadline_exceeded);
}

}  // namespace telvaro::web::http
