#pragma once
// The rules that keep other web sites away from the library: only pages of this server may
// change anything (same-origin writes), only the names this server is meant to be reached by
// are answered (against DNS rebinding), and every reply carries the headers that stop browsers
// from guessing content types, framing our pages or running foreign code in them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/message.hpp"
#include "web/http/router.hpp"

namespace telvaro::web {

// Which Host names are answered, from the address the server listens on.
struct HostRule {
  // Listening on a loopback address or "localhost": only loopback names and addresses.
  bool loopback = false;
  // Otherwise the names allowed besides loopback names and IP addresses; empty: any name.
  std::vector<std::string> allowed_hosts;
};

// The rule for a server listening on `listen_address` ("host:port") with the configured names.
HostRule host_rule(std::string_view listen_address, std::vector<std::string> allowed_hosts);

// True for "localhost" and the addresses 127.0.0.0/8, ::1 and ::ffff:127.x.y.z (the brackets
// of an IPv6 address already removed).
bool is_loopback_host(std::string_view host);

// The refusal of a request whose head breaks a rule: 403 "unknown host" for a Host outside
// `rule`, 403 "cross-site request refused" for a request other than GET or HEAD whose Origin
// names another site (or, without Origin, whose Sec-Fetch-Site is not same-origin or none).
// Nothing when the request may go on; requests without Origin and Sec-Fetch-Site (scripts)
// always may.
std::optional<http::Response> refusal(const http::Request& head, const HostRule& rule);

// The server's address as the request reached it, fit to be put in an absolute link
// ("tv.local:8080", "192.168.1.5", "[::1]:8080"): the Host header when it is a host name of
// letters, digits, dots, hyphens and underscores or an IP address, with an optional port;
// nothing for any other text (a Host header is whatever the client sent).
std::optional<std::string> link_authority(const http::Request& head);

// The Content-Security-Policy of our pages; inline scripts and styles run only when they carry
// `nonce` (none: no inline code at all). `media_source`: the page may play a MediaSource its own
// scripts made (the player's hls.js), which the video element loads from a blob: address.
std::string content_security_policy(std::string_view nonce = {}, bool media_source = false);
// A fresh random nonce for one page.
std::string new_nonce();
// Adds X-Content-Type-Options to every reply and, to HTML, Referrer-Policy, X-Frame-Options
// and the policy without a nonce unless the reply has its own.
void add_security_headers(http::Response& reply);

// The middleware of the rules above; `rule` is asked for every request.
http::Middleware security_rules(std::function<std::shared_ptr<const HostRule>()> rule);
http::Middleware security_headers();

}  // namespace telvaro::web
