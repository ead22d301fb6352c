#pragma once
// One connection's requests, read and answered one after the other: the head, the body, the
// handler on the queue its route names, the reply. The steps are written against a transport
// (the TCP connection of server.cpp; in tests a stream in memory that can be made to fail at
// any step), which moves the bytes and keeps the time limits. Only the server and its tests
// include this header: it brings in Boost.Beast.
//
// A transport has:
//   stream()                   the stream Beast reads from and writes to
//   expires_after(d), expires_at(t), expires_never()
//                              the time limit of the reads and writes that follow
//   shutdown_send(), close()   the end of the connection (after a reply that must be the last)
//   direct()                   true when send_now and send_file may be used
//   send_now(bytes, more)      writes what the connection takes at once, without waiting; how
//                              many bytes ("more": the body follows, so hold them back a little)
//   send_file(fd, offset, n)   moves up to n bytes of the file from offset straight to the
//                              peer: how many (offset moved on), or -1 and errno as sendfile
//   writable(limit)            waits until the connection takes bytes again; false when it
//                              failed or took none for the limit
//   watch_peer(source), stop_watching()
//                              cancels the source when the client goes away while a handler
//                              runs; stop_watching ends the watch before the reply

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "web/http/message.hpp"
#include "web/http/server.hpp"

namespace telvaro::web::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kChunk = 64 * 1024;
// The most bytes of a reply held in memory that one write is asked to move.
inline constexpr std::size_t kWritePiece = 256 * 1024;
// The most one sendfile call is asked to move before the other connections get a turn.
inline constexpr std::size_t kSendfileRun = 1024 * 1024;
// Request bodies above this size (and those of unknown size) are large: at most kLargeBodies
// of them are read and handled at once, the others wait their turn before a byte of theirs is
// read, so that many uploads at once cannot fill the memory.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;
inline constexpr int kLargeBodies = 2;
// A large body holds one of the turns while it comes in, so it must keep coming: after a grace
// as long as the head's time limit, at least this many bytes per second on average. A client
// that trickles a byte now and then is let go instead of holding the turn for hours; the
// slowest real uplink moves many times this.
inline constexpr std::uint64_t kMinBodyRate = 16 * 1024;

// The Date header, formatted once per second (each network thread has its own).
class DateCache {
 public:
  const std::string& now();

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
core::Result<std::optional<AbsoluteForm>> absolute_form(std::string_view target);

// The status with which a request whose body framing this server does not take is refused (its
// connection ends, since where the next request begins is unknown), or 0. Only "chunked" on its
// own is read: with another coding the length of the body is unknown, whatever a Content-Length
// beside it claims (a front end may have framed the body by one and this server by the other),
// and an HTTP/1.0 request cannot have codings at all: 400 (also for chunked twice). The chunked
// framing under a coding that this server cannot undo ("gzip, chunked"): 501.
int framing_refusal(const bhttp::request_header<>& head);

// The head of a reply whose body follows from a BodySource, written straight into one text, as
// Beast's serializer writes it (fields in their order, then Date, Content-Length and Connection
// as the reply and the connection need them). Beast would first build a list of fields, each
// its own allocation, and then copy it out, for every seek of a player. Nothing when the reply
// sets a field whose handling is Beast's own (Connection, Content-Length, Transfer-Encoding) or
// holds a line break: Beast writes that head.
std::optional<std::string> plain_head(const Response& res, unsigned version, bool keep_alive,
                                      bool bodyless, std::uint64_t size, std::string_view date);

// Where a handler that may block runs.
enum class Queue { workers, tools, lookups };

// What the connections of one server share: the handler and the settings, the signal that
// cancels every request, the turns of the large bodies and the queues the handlers run on.
struct Shared {
  Shared(ServerOptions opts, Handler& h);

  ServerOptions options;
  Handler& handler;
  core::CancelSource cancel;
  std::atomic<bool> stopping{false};

  // Requests with a large body being read or handled, and the timers of those waiting for
  // their turn (each woken on its own network thread).
  std::mutex body_mu;
  int large_bodies = 0;
  std::list<std::shared_ptr<net::steady_timer>> body_waiters;

  net::thread_pool workers;
  // Requests that run a tool, one at a time (others wait their turn), away from `workers`.
  net::thread_pool tools{1};
  // Online lookups, away from `workers`; those running and waiting are counted, and one more
  // than the queue takes is turned away.
  net::thread_pool lookups;
  std::atomic<int> lookups_in_work{0};

  // The handler's reply; a 500 for a handler that throws after all.
  Response serve_now(Request& req);
  // Waits, within the idle limit, until fewer than kLargeBodies large bodies are in work and
  // takes one of the turns; false when the limit passed or the server is stopping.
  net::awaitable<bool> take_body_turn();
  void give_body_turn();
  // Has every waiter for a turn look again (each on its own thread).
  void wake_body_waiters();
  // Waits for the handlers still running, once no connection can wake a turn's waiter any more.
  void join();
};

// A large body's turn, given back once the handler has answered and the body is dropped.
struct BodyTurn {
  Shared* shared = nullptr;
  BodyTurn() = default;
  BodyTurn(const BodyTurn&) = delete;
  BodyTurn& operator=(const BodyTurn&) = delete;
  ~BodyTurn() { give_back(); }
  void give_back() {
    if (shared != nullptr) std::exchange(shared, nullptr)->give_body_turn();
  }
};

// A place on the lookup queue, given back once the lookup has answered.
struct LookupPlace {
  std::atomic<int>* count = nullptr;
  LookupPlace() = default;
  LookupPlace(const LookupPlace&) = delete;
  LookupPlace& operator=(const LookupPlace&) = delete;
  ~LookupPlace() { give_back(); }
  void give_back() {
    if (count != nullptr) std::exchange(count, nullptr)->fetch_sub(1, std::memory_order_relaxed);
  }
};

template <class Transport>
class Session {
 public:
  Session(Shared& shared, Transport transport, DateCache& dates, std::string remote)
      : shared_(shared),
        transport_(std::move(transport)),
        dates_(dates),
        remote_(std::move(remote)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection's requests until it ends.
  net::awaitable<void> run();
  // Waiting for the next request, none begun.
  bool idle() const { return idle_; }
  Transport& transport() { return transport_; }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // Reads the next head; false when the connection ends (closed, timed out, or a head that
  // is no HTTP refused here).
  net::awaitable<bool> read_head(Parser& parser, Request& req);
  // Checks the head read and fills `req` from it: 0, or the status with which the request is
  // refused (the connection then ends).
  int take_head(const Parser& parser, Request& req);
  // Reads the body that follows the head into `req`, taking a turn for a large one; false
  // when the connection ends.
  net::awaitable<bool> read_body(Parser& parser, Request& req, BodyTurn& turn);
  // The handler's reply when the route lets it run on this thread and it needs no worker.
  std::optional<Response> answer_here(Request& req);
  // The handler's reply from the queue its route names.
  net::awaitable<Response> answer(Request& req);
  // false when the connection failed while writing.
  net::awaitable<bool> write(const Request& req, Response& res, unsigned version, bool keep_alive);
  net::awaitable<bool> write_source(BodySource& source, std::uint64_t size, bool use_sendfile);
  // A reply after which the connection ends, because the rest of the request (its head or its
  // body) is never read.
  net::awaitable<void> refuse(const Request& req, Response res, unsigned version);

  Shared& shared_;
  Transport transport_;
  DateCache& dates_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  bool idle_ = true;
  bool first_ = true;
};

template <class Transport>
net::awaitable<void> Session<Transport>::run() {
  for (;;) {
    if (shared_.stopping) co_return;
    Request req;  // filled once the head is read; refusals before that see an empty one
    Parser parser;
    if (!co_await read_head(parser, req)) co_return;
    if (const int refused = take_head(parser, req); refused != 0) {
      co_await refuse(req, Response::status_reply(refused), parser.get().version());
      co_return;
    }
    BodyTurn turn;
    // Most requests have no body, and the reply of most comes from this thread: neither step
    // is then a coroutine of its own.
    if (!parser.is_done()) {
      if (!co_await read_body(parser, req, turn)) co_return;
    }
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    transport_.expires_never();
    Response res;
    if (auto here = answer_here(req)) {
      res = std::move(*here);
    } else {
      res = co_await answer(req);
    }
    // The body is no longer needed: its memory and its turn go to the next large request.
    std::string().swap(req.body);
    turn.give_back();
    const bool keep = keep_alive && !res.close && !shared_.stopping;
    if (!co_await write(req, res, version, keep) || !keep) {
      transport_.shutdown_send();
      co_return;
    }
  }
}

template <class Transport>
net::awaitable<bool> Session<Transport>::read_head(Parser& parser, Request& req) {
  const ServerOptions& options = shared_.options;
  // Waiting for the next request costs no buffer: its first bytes land in a small array in
  // this frame, and the buffer is only grown once a request is coming.
  idle_ = true;
  if (buffer_.size() == 0) {
    buffer_.shrink_to_fit();
    char peek[512];
    transport_.expires_after(first_ ? options.header_timeout : options.idle_timeout);
    auto [read_ec, n] = co_await transport_.stream().async_read_some(net::buffer(peek), kUseTuple);
    if (read_ec) co_return false;
    auto dst = buffer_.prepare(n);
    std::memcpy(dst.data(), peek, n);
    buffer_.commit(n);
  }
  idle_ = false;
  if (!first_) transport_.expires_after(options.header_timeout);
  first_ = false;

  parser.header_limit(kHeaderLimit);
  // The route sets the real limit once the head is read; until then the parser must not
  // refuse a Content-Length over its own default of 1 MiB.
  parser.body_limit(boost::none);
  // A head that came whole with the first bytes (nearly every one does) is parsed at once;
  // an asynchronous read would first have to queue its completion on the thread.
  beast::error_code head_ec;
  buffer_.consume(parser.put(buffer_.data(), head_ec));
  if (head_ec == bhttp::error::need_more) {
    auto [read_ec, read_n] =
        co_await bhttp::async_read_header(transport_.stream(), buffer_, parser, kUseTuple);
    head_ec = read_ec;
  }
  if (head_ec) {
    if (head_ec == bhttp::error::header_limit) {
      co_await refuse(req, Response::status_reply(431), 11);
    } else if (head_ec != beast::error::timeout && head_ec != net::error::eof &&
               head_ec != net::error::operation_aborted && head_ec != bhttp::error::end_of_stream &&
               head_ec.category() != boost::system::system_category()) {
      co_await refuse(req, Response::status_reply(400), 11);
    }
    co_return false;
  }
  co_return true;
}

template <class Transport>
int Session<Transport>::take_head(const Parser& parser, Request& req) {
  const auto& msg = parser.get();
  const unsigned version = msg.version();

  // One Host field, and an HTTP/1.1 request always has it; otherwise which site is meant is
  // unclear, and so is where the next request begins: 400, and the connection ends.
  const std::size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return 400;
  if (const int refusal = framing_refusal(msg.base()); refusal != 0) return refusal;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // A target in absolute form is served as its path. Its authority takes the place of the
  // Host field, as the HTTP rules ask, so the host checks see the name the client used.
  auto absolute = absolute_form(req.target);
  if (!absolute) return 400;
  if (*absolute) req.target = std::move((*absolute)->origin_form);
  auto qmark = req.target.find('?');
  auto decoded = percent_decode(std::string_view(req.target).substr(0, qmark));
  if (!decoded) return 400;
  req.path = std::move(*decoded);
  if (qmark != std::string::npos) req.raw_query = req.target.substr(qmark + 1);
  for (const auto& field : msg) {
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  if (*absolute) req.headers.set("Host", std::move((*absolute)->authority));
  req.remote_addr = remote_;
  req.ctx = shared_.cancel.context();
  return 0;
}

template <class Transport>
net::awaitable<bool> Session<Transport>::read_body(Parser& parser, Request& req, BodyTurn& turn) {
  const ServerOptions& options = shared_.options;
  auto& msg = parser.get();
  const unsigned version = msg.version();
  // The route decides how large a body it takes before any of it is read.
  const std::uint64_t limit = shared_.handler.body_limit(req);
  if (parser.content_length() && *parser.content_length() > limit) {
    co_await refuse(req, shared_.handler.body_too_large(req), version);
    co_return false;
  }
  if (!parser.content_length() || *parser.content_length() > kSmallBody) {
    if (!co_await shared_.take_body_turn()) {
      if (!shared_.stopping) co_await refuse(req, Response::status_reply(503), version);
      co_return false;
    }
    turn.shared = &shared_;
  }
  parser.body_limit(limit);
  if (bhttp::token_list(msg[bhttp::field::expect]).exists("100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    transport_.expires_after(options.idle_timeout);
    auto [w_ec, w_n] = co_await net::async_write(
        transport_.stream(), net::buffer(kContinue.data(), kContinue.size()), kUseTuple);
    if (w_ec) co_return false;
  }
  // The body is read in pieces as large as the buffer has room for: room for a good piece (or
  // the whole of a smaller body) instead of the few hundred bytes that a head needs.
  buffer_.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(parser.content_length().value_or(kChunk), kChunk)));
  // From here the body is owed at the least rate, when it holds a turn.
  const auto body_start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    auto expiry = std::chrono::steady_clock::now() + options.idle_timeout;
    if (turn.shared != nullptr) {
      const auto owed = std::chrono::microseconds(received * 1'000'000 / kMinBodyRate);
      expiry = std::min(expiry, body_start + options.header_timeout + owed);
    }
    transport_.expires_at(expiry);
    auto [body_ec, body_n] =
        co_await bhttp::async_read_some(transport_.stream(), buffer_, parser, kUseTuple);
    received += body_n;
    if (body_ec == bhttp::error::body_limit) {
      co_await refuse(req, shared_.handler.body_too_large(req), version);
      co_return false;
    }
    // A malformed body (a broken chunk) gets 400; the connection ends either way.
    if (body_ec &&
        body_ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
        body_ec != bhttp::error::end_of_stream && body_ec != bhttp::error::partial_message) {
      co_await refuse(req, Response::status_reply(400), version);
      co_return false;
    }
    if (body_ec) co_return false;
  }
  req.body = std::move(msg.body());
  co_return true;
}

template <class Transport>
std::optional<Response> Session<Transport>::answer_here(Request& req) {
  if (!shared_.handler.runs_inline(req)) return std::nullopt;
  req.may_wait = false;
  Response res = shared_.serve_now(req);
  req.may_wait = true;
  if (res.run_on_worker) return std::nullopt;
  return res;
}

template <class Transport>
net::awaitable<Response> Session<Transport>::answer(Request& req) {
  Handler& handler = shared_.handler;
  Queue queue = Queue::workers;
  LookupPlace place;
  if (handler.runs_tool(req)) {
    queue = Queue::tools;
  } else if (handler.runs_lookup(req)) {
    queue = Queue::lookups;
    const int places = shared_.options.lookup_workers + shared_.options.lookup_backlog;
    if (shared_.lookups_in_work.fetch_add(1, std::memory_order_relaxed) >= places) {
      shared_.lookups_in_work.fetch_sub(1, std::memory_order_relaxed);
      co_return handler.lookups_busy(req);
    }
    place.count = &shared_.lookups_in_work;
  }
  // While the handler runs, a client that closes its connection cancels the request's
  // Context, so that an online lookup or a tool run nobody waits for any more stops. The
  // source goes with the watch, once the handler has answered.
  auto gone = std::make_shared<core::CancelSource>(shared_.cancel.context());
  req.ctx = gone->context();
  transport_.watch_peer(std::move(gone));
  auto run = [this, &req]() -> net::awaitable<Response> { co_return shared_.serve_now(req); };
  Response res;
  // Each co_await stands in its own statement: GCC 12 mishandles the temporaries of a
  // co_await inside a conditional expression.
  if (queue == Queue::tools) {
    res = co_await net::co_spawn(shared_.tools, run, net::use_awaitable);
  } else if (queue == Queue::lookups) {
    res = co_await net::co_spawn(shared_.lookups, run, net::use_awaitable);
  } else {
    res = co_await net::co_spawn(shared_.workers, run, net::use_awaitable);
  }
  transport_.stop_watching();
  co_return res;
}

template <class Transport>
net::awaitable<void> Session<Transport>::refuse(const Request& req, Response res,
                                                unsigned version) {
  co_await write(req, res, version, false);
  transport_.shutdown_send();
}

template <class Transport>
net::awaitable<bool> Session<Transport>::write(const Request& req, Response& res, unsigned version,
                                               bool keep_alive) {
  const ServerOptions& options = shared_.options;
  const bool head = req.method == "HEAD";
  const bool bodyless =
      (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  const std::uint64_t size = res.body_size();

  auto fill = [&](auto& msg) {
    msg.result(static_cast<unsigned>(res.status));
    msg.version(version);
    for (const auto& f : res.headers) msg.insert(f.name, f.value);
    if (!res.headers.has("Date")) msg.set(bhttp::field::date, dates_.now());
    if (!bodyless) msg.content_length(size);
    msg.keep_alive(keep_alive);
  };

  if (!res.source) {
    bhttp::response<bhttp::string_body> msg;
    fill(msg);
    if (!head && !bodyless) msg.body() = std::move(res.body);
    transport_.expires_after(options.idle_timeout);
    bhttp::response_serializer<bhttp::string_body> sr(msg);
    // A large body goes out in pieces, each its own turn on this thread, so that a reply of
    // megabytes does not hold up the other connections while the kernel copies it.
    sr.limit(kWritePiece);
    auto [ec, n] = co_await bhttp::async_write(transport_.stream(), sr, kUseTuple);
    co_return !ec;
  }

  const bool direct = transport_.direct();
  const bool body_follows = !head && !bodyless && size > 0;
  std::string header;
  if (auto plain = plain_head(res, version, keep_alive, bodyless, size, dates_.now())) {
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
  // "more" holds it until the body follows, whose last write pushes everything.
  const std::size_t done = direct ? transport_.send_now(header, body_follows) : 0;
  if (done < header.size()) {
    transport_.expires_after(options.idle_timeout);
    auto [ec, n] = co_await net::async_write(
        transport_.stream(), net::buffer(header.data() + done, header.size() - done), kUseTuple);
    if (ec) co_return false;
  }
  if (!body_follows) co_return true;
  co_return co_await write_source(*res.source, size, direct);
}

// File bytes go from the page cache to the socket with sendfile, without passing through this
// process; text pieces (and files sendfile cannot handle) are read into a buffer and written.
// Each piece gets a fresh time limit: a stream to a slow player may run for hours, but a
// client that stops reading altogether is let go after the idle limit.
template <class Transport>
net::awaitable<bool> Session<Transport>::write_source(BodySource& source, std::uint64_t size,
                                                      bool use_sendfile) {
  const ServerOptions& options = shared_.options;
  std::unique_ptr<char[]> chunk;
  std::uint64_t sent = 0;
  while (sent < size) {
    if (auto run = use_sendfile ? source.file_run() : std::nullopt) {
      auto offset = static_cast<off_t>(run->offset);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(run->length, kSendfileRun));
      const ssize_t moved = transport_.send_file(run->fd, offset, want);
      if (moved > 0) {
        source.skip(static_cast<std::uint64_t>(moved));
        sent += static_cast<std::uint64_t>(moved);
        if (sent == size) break;
        if (static_cast<std::size_t>(moved) < want) {
          // The socket's buffer is full: wait until the client has taken some of it.
          if (!co_await transport_.writable(options.idle_timeout)) co_return false;
        } else {
          co_await net::post(transport_.stream().get_executor(),
                             net::use_awaitable);  // the others' turn
        }
        continue;
      }
      if (moved == 0) co_return false;  // the file shrank: the promised length cannot be kept
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await transport_.writable(options.idle_timeout)) co_return false;
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS) co_return false;
      use_sendfile = false;  // a file system without sendfile: read and write instead
      continue;
    }
    if (!chunk) chunk.reset(new char[kChunk]);
    auto got = source.read(std::span<char>(chunk.get(), kChunk));
    if (!got || *got == 0) co_return false;  // the promised length can no longer be kept
    transport_.expires_after(options.idle_timeout);
    auto [w_ec, w_n] =
        co_await net::async_write(transport_.stream(), net::buffer(chunk.get(), *got), kUseTuple);
    if (w_ec) co_return false;
    sent += *got;
  }
  co_return true;
}

}  // namespace telvaro::web::http::detail
