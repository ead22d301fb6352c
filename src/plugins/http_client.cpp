#include "plugins/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/http_status.hpp"

namespace telvaro::plugins {
namespace {

// Idle handles kept for reuse; each keeps its open connections, so a handle taken again talks
// to the same server without a new connection or TLS handshake.
constexpr std::size_t kIdleHandles = 4;

// What the callbacks share with get for one request. The pointers are not owned; what they point
// to must live until curl_easy_perform returns.
struct Transfer {
  const core::Context* ctx;
  CURL* handle;
  std::size_t limit;
  std::size_t error_limit;
  HttpReply* reply;
  std::string reason;  // of the last status line seen
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // The body of a redirect is never shown: dropped as it comes.
  if (is_redirect(status)) return n;
  std::size_t limit = t.limit;
  if (t.error_limit != 0 && status != 200) limit = std::min(limit, t.error_limit);
  const std::size_t room = limit > t.reply->body.size() ? limit - t.reply->body.size() : 0;
  if (n > room) {
    // The answer goes on past the cap: keep what fits and stop reading.
    t.reply->body.append(data, room);
    t.reply->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.reply->body.append(data, n);
  return n;
}

// The scheme and the host of a URL in lower case; empty when it cannot be read.
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
  std::pair<std::string, std::string> out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (auto [part, field] :
         {std::pair{CURLUPART_SCHEME, &out.first}, std::pair{CURLUPART_HOST, &out.second}}) {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, 0) == CURLUE_OK && value != nullptr) {
        *field = value;
        for (char& c : *field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      curl_free(value);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Remembers the reason phrase of the latest status line (each redirect brings a new one).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Cleared first, so a final answer without a phrase, as in HTTP/2, does not inherit the one of
    // an earlier redirect; get then falls back to core::http_reason.
    t.reason.clear();
    // "HTTP/1.1 404 Not Found\r\n": what follows the code.
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto second = line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        auto rest = line.substr(second + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
        t.reason = std::string(rest);
      }
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  // A value other than 0 makes curl stop with CURLE_ABORTED_BY_CALLBACK, which get reports as
  // cancelled.
  return t.ctx->cancelled() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    // Reached when the pool is full; closing the handle's connections happens outside the lock.
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
}

// Takes no lock: no get may still be running, as it would return its handle to a pool that is
// gone.
HttpClient::~HttpClient() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

core::Result<HttpReply> HttpClient::get(const core::Context& ctx,
                                        const HttpRequest& request) const {
  auto failed = [&](std::string_view message, core::ErrorKind kind = core::ErrorKind::other) {
    return core::fail(fmt::format("GET {}: {}", request.url, message), kind);
  };
  if (ctx.cancelled()) return failed("context canceled", core::ErrorKind::cancelled);
  CURL* h = impl_->take();
  if (h == nullptr) return failed("cannot create a transfer");
  curl_easy_reset(h);

  HttpReply reply;
  Transfer transfer{&ctx, h, request.body_limit, request.error_body_limit, &reply, {}};
  char message[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  const auto& o = impl_->options;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  // Redirects are followed here, not by curl, and only to the host of the request's address:
  // an answer (AniDB's comes over plain HTTP) must not send the server to another machine or to
  // an address of its own network. The scheme may change between http and https.
  const std::string host = scheme_and_host(request.url).second;
  std::string url = request.url;
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string refused;
  for (long redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    code = curl_easy_perform(h);
    status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    if (code != CURLE_OK || !is_redirect(status) ||
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      break;
    }
    if (redirects == o.max_redirects) {
      refused = fmt::format("Maximum ({}) redirects followed", o.max_redirects);
      break;
    }
    const std::string next = location;
    const auto [next_scheme, next_host] = scheme_and_host(next);
    if (next_scheme != "http" && next_scheme != "https") {
      refused = fmt::format("the redirect to {} is not followed: only http and https are", next);
      break;
    }
    if (next_host != host) {
      refused = fmt::format(
          "the redirect to {} is not followed: only redirects to the same host are", next);
      break;
    }
    url = next;
    message[0] = '\0';
  }
  const char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    reply.content_type = type;
  }
  curl_slist_free_all(headers);
  // Not reused after a failure: its connection may be in any state.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && reply.truncated)) {
    impl_->give_back(h);
  } else {
    curl_easy_cleanup(h);
  }

  if (code == CURLE_ABORTED_BY_CALLBACK || (code != CURLE_OK && ctx.cancelled())) {
    return failed("context canceled", core::ErrorKind::cancelled);
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reply.truncated)) {
    const std::string text = message[0] != '\0' ? message : curl_easy_strerror(code);
    return failed(text, code == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::deadline_exceeded
                                                         : core::ErrorKind::other);
  }
  if (!refused.empty()) return failed(refused);
  reply.status = static_cast<int>(status);
  std::string reason = transfer.reason.empty() ? std::string(core::http_reason(reply.status))
                                               : std::move(transfer.reason);
  reply.status_line =
      reason.empty() ? std::to_string(reply.status) : fmt::format("{} {}", reply.status, reason);
  return reply;
}

}  // namespace telvaro::plugins
