/*
 * Judges requests by their headers and adds protective headers to replies. host_rule turns the
 * listen address and the configured names into a rule; security_rules runs refusal against it
 * before the next handler, checking the Host first and then, for methods that may change
 * something, where the request came from. security_headers works on the way back, on the reply the
 * handler made. Host and Origin both go through parse_authority, so letter case makes no
 * difference. A refused request never reaches next, so whether its 403 gets the headers depends on
 * the order in which the two middlewares are chained.
 */
#include "web/security.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "core/text.hpp"
#include "web/http/server.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// An empty port means the text named none, which lets same_origin fill in the default of the
// scheme.
struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  std::optional<std::uint32_t> port;
};

// The whole text must be digits: "80a", "" and "65536" all give nothing.
std::optional<std::uint32_t> parse_port(std::string_view text) {
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

// "name", "name:80", "1.2.3.4:80", "[::1]:80" as a Host header or an origin's authority.
std::optional<HostPort> parse_authority(std::string_view text) {
  // "[::1]:80" becomes host "::1" and port 80; "TV.local" becomes "tv.local" without a port.
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = core::ascii_lower(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    unsigned char buf[16];
    // Brackets may hold only an IPv6 address. link_authority relies on this when it takes a colon
    // in the host as the sign of one.
    if (inet_pton(AF_INET6, out.host.c_str(), buf) != 1) return std::nullopt;
  } else {
    // An IPv6 address without brackets is cut at its first colon: "::1" leaves an empty host and
    // is refused below.
    const auto colon = text.find(':');
    out.host = core::ascii_lower(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    // "host:" is the default port, as in a URL.
    if (!rest.empty()) {
      out.port = parse_port(rest);
      if (!out.port) return std::nullopt;
    }
  }
  return out;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool host_allowed(const Request& head, const HostRule& rule) {
  // With no names configured and no loopback listener, even a request without a Host passes. Under
  // any other rule, a missing or unreadable Host is refused.
  if (!rule.loopback && rule.allowed_hosts.empty()) return true;
  const std::string* header = head.headers.get("Host");
  if (header == nullptr) return false;
  const auto authority = parse_authority(*header);
  if (!authority) return false;
  if (is_loopback_host(authority->host)) return true;
  // On a loopback listener the configured names are not consulted.
  if (rule.loopback) return false;
  // A rebinding attack needs a name: an address typed by the user is always fine.
  if (is_ip_address(authority->host)) return true;
  for (const auto& allowed : rule.allowed_hosts) {
    // Only the host is compared, so "tv.local" also covers "tv.local:8080". A configured name must
    // be given without a port, or it matches nothing.
    if (core::ascii_lower(allowed) == authority->host) return true;
  }
  return false;
}

bool same_origin(std::string_view origin, const Request& head) {
  std::uint32_t default_port = 0;
  if (origin.starts_with("http://")) {
    default_port = 80;
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    // Behind a proxy that ends TLS, the page's origin is https while we are reached by http.
    default_port = 443;
    origin.remove_prefix(8);
  } else {
    return false;  // "null" and every other scheme
  }
  const auto from = parse_authority(origin);
  const std::string* host = head.headers.get("Host");
  if (!from || host == nullptr) return false;
  const auto to = parse_authority(*host);
  if (!to) return false;
  return from->host == to->host &&
         from->port.value_or(default_port) == to->port.value_or(default_port);
}

bool changes_state(std::string_view method) {
  // The comparison is exact, so OPTIONS and unknown methods count as changing something and face
  // the origin checks.
  return method != "GET" && method != "HEAD";
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = core::ascii_lower(host);
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoopback, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

HostRule host_rule(std::string_view listen_address, std::vector<std::string> allowed_hosts) {
  HostRule rule;
  auto split = http::split_host_port(listen_address);
  // An address that cannot be split leaves loopback false, and the configured names decide.
  rule.loopback = split && is_loopback_host(split->first);
  rule.allowed_hosts = std::move(allowed_hosts);
  return rule;
}

std::optional<std::string> link_authority(const Request& head) {
  const std::string* header = head.headers.get("Host");
  if (header == nullptr) return std::nullopt;
  const auto authority = parse_authority(*header);
  if (!authority) return std::nullopt;
  const std::string& host = authority->host;
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";  // parse_authority took it for an IPv6 address
  } else {
    // parse_authority accepts any characters before the colon, so the host is checked here before
    // it goes into a link. Capitals need no case, as it is lower case already.
    for (const char c : host) {
      const bool fits =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
      if (!fits) return std::nullopt;
    }
    out = host;
  }
  if (authority->port) out += fmt::format(":{}", *authority->port);
  return out;
}

std::optional<Response> refusal(const Request& head, const HostRule& rule) {
  if (!host_allowed(head, rule)) return Response::text(403, "unknown host");
  if (!changes_state(head.method)) return std::nullopt;
  // When an Origin is present it decides alone, and Sec-Fetch-Site is not read.
  if (const std::string* origin = head.headers.get("Origin")) {
    if (!same_origin(*origin, head)) return Response::text(403, "cross-site request refused");
    return std::nullopt;
  }
  if (const std::string* site = head.headers.get("Sec-Fetch-Site")) {
    if (*site != "same-origin" && *site != "none") {
      return Response::text(403, "cross-site request refused");
    }
  }
  return std::nullopt;
}

std::string content_security_policy(std::string_view nonce, bool media_source) {
  std::string inline_code;
  // The leading space belongs to the optional part, so without a nonce the directives read just
  // 'self'. The nonce "ab" gives "script-src 'self' 'nonce-ab'", and the same for style-src.
  if (!nonce.empty()) inline_code = fmt::format(" 'nonce-{}'", nonce);
  // Only scripts of this server run on the page, so a blob: address there is one of theirs.
  return fmt::format(
      "default-src 'self'; script-src 'self'{0}; style-src 'self'{0}; img-src 'self' data:; "
      "media-src 'self'{1}; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'",
      inline_code, media_source ? " blob:" : "");
}

std::string new_nonce() {
  return core::random_hex(32);
}

void add_security_headers(Response& reply) {
  if (!reply.headers.has("X-Content-Type-Options")) {
    reply.headers.set("X-Content-Type-Options", "nosniff");
  }
  const std::string_view type = reply.headers.value("Content-Type");
  // Only the first nine characters count, so "text/html; charset=utf-8" is HTML too.
  if (!http::iequals(type.substr(0, 9), "text/html")) return;
  // Pages of this server still send their full Referer to it, which video_id_from_referer needs to
  // find the video.
  reply.headers.set("Referrer-Policy", "same-origin");
  reply.headers.set("X-Frame-Options", "DENY");
  if (!reply.headers.has("Content-Security-Policy")) {
    reply.headers.set("Content-Security-Policy", content_security_policy());
  }
}

http::Middleware security_rules(std::function<std::shared_ptr<const HostRule>()> rule) {
  return [rule = std::move(rule)](Request& r, const http::HandlerFn& next) {
    // The rule is fetched anew for each request, and the shared pointer keeps it alive until the
    // check is done, even if it is replaced meanwhile. The function must not return null.
    if (auto refused = refusal(r, *rule())) return std::move(*refused);
    return next(r);
  };
}

http::Middleware security_headers() {
  return [](Request& r, const http::HandlerFn& next) {
    // The handler runs first, so that a policy it set with its own nonce is seen and kept.
    Response reply = next(r);
    add_security_headers(reply);
    return reply;
  };
}

}  // namespace telvaro::web
