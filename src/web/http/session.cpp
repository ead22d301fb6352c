/*
 * Holds the parts of a connection's work that need no transport: checks on a request head, the
 * text of a reply head, and the state shared between network threads. The session runs the framing
 * check first and the target check after it, both before a body is read, and a refusal by either
 * ends the connection. A large body then needs a turn, counted under a mutex. Waiters sleep on
 * timers, so a turn given back has to wake them, or they would sleep on until their deadline.
 */
#include "web/http/session.hpp"

#include "core/text.hpp"
#include "web/http/fileserve.hpp"

namespace telvaro::web::http::detail {

// The reference stays valid, but its text is rewritten by the first call in a later second.
const std::string& DateCache::now() {
  std::time_t t = std::time(nullptr);
  if (t != last_) {
    last_ = t;
    text_ = format_http_date(t);  // English names whatever the C locale says
  }
  return text_;
}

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

int framing_refusal(const bhttp::request_header<>& head) {
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return 0;
  if (head.version() < 11) return 400;
  std::vector<std::string_view> codings;
  // Repeated fields are read as one list in their order, so "gzip" and "chunked" in two fields
  // count like "gzip, chunked".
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
  // A HEAD reply is not bodyless in this sense and still states the size.
  if (!bodyless) {
    head += "Content-Length: ";
    core::append_decimal(head, size);
    head += "\r\n";
  }
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so only a departure from
  // the default is written.
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

Shared::Shared(ServerOptions opts, Handler& h)
    : options(std::move(opts)),
      handler(h),
      workers(static_cast<std::size_t>(options.workers)),
      lookups(static_cast<std::size_t>(std::max(options.lookup_workers, 1))) {}

Response Shared::serve_now(Request& req) {
  try {
    return handler.serve(req);
  } catch (...) {
    // The router's recovery catches aborting handlers; this is only the last net.
    return Response(500);
  }
}

net::awaitable<bool> Shared::take_body_turn() {
  const auto executor = co_await net::this_coro::executor;
  // Fixed once, so that being woken without getting a turn does not extend the wait.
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
      timer = std::make_shared<net::steady_timer>(executor, deadline);
      // Queued under the same lock as the count was read, so a turn given back in between cannot
      // be missed. The lock ends before the wait, as the mutex must not be held while the
      // coroutine is suspended.
      entry = body_waiters.insert(body_waiters.end(), timer);
    }
    // Expiry and cancellation are treated alike: the loop looks at the count and the deadline
    // again.
    co_await timer->async_wait(kUseTuple);
    std::lock_guard lock(body_mu);
    body_waiters.erase(entry);
  }
  co_return true;
}

void Shared::give_body_turn() {
  {
    // Released before the wake-up, which locks the same mutex and would otherwise deadlock.
    std::lock_guard lock(body_mu);
    --large_bodies;
  }
  // Every waiter looks again; the first to run takes the turn, the others wait on.
  wake_body_waiters();
}

void Shared::wake_body_waiters() {
  std::lock_guard lock(body_mu);
  // Each timer is cancelled on its own thread, after its waiter has begun to wait.
  for (const auto& timer : body_waiters) {
    // The lambda's own shared_ptr keeps the timer alive even if its waiter has left the list by
    // then.
    net::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void Shared::join() {
  {
    std::lock_guard lock(body_mu);
    // This invalidates the iterators that waiters in take_body_turn hold, so none of them may
    // resume afterwards.
    body_waiters.clear();
  }
  workers.join();
  tools.join();
  lookups.join();
}

}  // namespace telvaro::web::http::detail
