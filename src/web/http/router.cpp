/*
 * Keeps a table of routes and picks the one that serves a request, with a chain of middlewares run
 * around that choice. Each pattern is split into segments and indexed by its first one, so a
 * lookup walks a single candidate list. The questions put before a request is served and the final
 * dispatch all go through the same lookup, so they agree as long as method and path stay the same.
 * No lock guards the tables: routes and middlewares must be in place before requests arrive on
 * several threads.
 */
#include "web/http/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>

namespace telvaro::web::http {
namespace {

// Most paths have a few segments: they are split without taking memory.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into `path`, which must outlive them. "/" gives one empty segment and
// "/a/" gives "a" and "", so a trailing slash makes a different path.
Segments split_path(std::string_view path) {
  Segments out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool method_matches(std::string_view route, std::string_view method) {
  return route == "*" || route == method || (method == "HEAD" && route == "GET");
}

}  // namespace

// Wraps from the inside out: after use(A) and use(B) a request passes A, B, then dispatch. The
// middlewares are copied into the chain because the next use() builds it anew from the list. The
// chain holds `this`, so the router must stay at its address.
void Router::use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  HandlerFn chain = [this](Request& r) { return dispatch(r); };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    chain = [mw = *it, next = std::move(chain)](Request& r) { return mw(r, next); };
  }
  chain_ = std::move(chain);
}

void Router::handle(std::string_view method, std::string_view pattern, HandlerFn handler,
                    RouteOptions options) {
  // The options keep `too_large_text` as a view, so its characters must outlive the router.
  Route route{std::string(method), {}, std::move(handler), options};
  for (auto seg : split_path(pattern)) route.segments.emplace_back(seg);
  const std::size_t index = routes_.size();
  routes_.push_back(std::move(route));
  // The pattern must begin with "/", or there is no first segment to take.
  const std::string& first = routes_.back().segments.front();
  if (is_param(first) || first == "*") {
    any_first_.push_back(index);
    // Lists that exist already need the route too, since a lookup reads one list and never merges
    // two.
    for (auto& [_, candidates] : by_first_) candidates.push_back(index);
  } else {
    // A first segment not seen before starts with the routes that match any.
    auto entry = by_first_.try_emplace(first, any_first_).first;
    entry->second.push_back(index);
  }
}

// Each matching route gets a rank with one digit per pattern segment: 2 for a literal, 1 for a
// parameter, 0 for the final "*". Ranks compare as text, so the leftmost difference decides: for
// "/a/b", "/a/{x}" (21) beats "/{y}/b" (12). On equal ranks the route added first stays.
const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  std::vector<Param>* params,
                                  std::vector<std::string>* allowed) const {
  const auto segments = split_path(path);
  if (segments.empty()) return nullptr;  // no pattern matches a path without a leading "/"
  const auto literal = by_first_.find(segments.front());
  const auto& candidates = literal != by_first_.end() ? literal->second : any_first_;
  const Route* best = nullptr;
  std::string best_rank;
  for (const std::size_t index : candidates) {
    const Route& route = routes_[index];
    std::string rank;
    bool match = true;
    std::size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const auto& pat = route.segments[i];
      if (pat == "*" && i + 1 == route.segments.size()) {
        match = i < segments.size();
        rank += '0';
        break;
      }
      if (i >= segments.size()) {
        match = false;
        break;
      }
      if (is_param(pat)) {
        if (segments[i].empty()) match = false;
        rank += '1';
      } else {
        if (segments[i] != pat) match = false;
        rank += '2';
      }
      if (!match) break;
    }
    // The loop ends with the pattern, so "/a" would otherwise accept "/a/b".
    if (match && route.segments.back() != "*" && route.segments.size() != segments.size()) {
      match = false;
    }
    if (!match) continue;
    // Collected before the method is compared, so that a refused method still learns what the path
    // offers.
    if (allowed && std::find(allowed->begin(), allowed->end(), route.method) == allowed->end()) {
      allowed->push_back(route.method);
    }
    if (method_matches(route.method, method) && (best == nullptr || rank > best_rank)) {
      best = &route;
      best_rank = std::move(rank);
    }
  }
  if (best && params) {
    // `params` is left untouched when no route is found.
    params->clear();
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
      const auto& pat = best->segments[i];
      if (pat == "*" && i + 1 == best->segments.size()) {
        // The rest of the path as sent, slashes included.
        std::string rest;
        for (std::size_t j = i; j < segments.size(); ++j) {
          if (j > i) rest += '/';
          rest += segments[j];
        }
        params->push_back({"*", std::move(rest)});
      } else if (is_param(pat)) {
        params->push_back({pat.substr(1, pat.size() - 2), std::string(segments[i])});
      }
    }
  }
  return best;
}

std::uint64_t Router::body_limit(const Request& head) const {
  const Route* route = find(head.method, head.path, nullptr, nullptr);
  // With a limit of 0, any non-empty body for an unrouted request ends up in body_too_large().
  return route ? route->options.body_limit : 0;
}

bool Router::runs_inline(const Request& head) const {
  const Route* route = find(head.method, head.path, nullptr, nullptr);
  // Unknown paths and refused methods are answered without blocking, too.
  return route == nullptr || route->options.inline_ok;
}

bool Router::runs_tool(const Request& head) const {
  const Route* route = find(head.method, head.path, nullptr, nullptr);
  return route != nullptr && route->options.tool_run;
}

bool Router::runs_lookup(const Request& head) const {
  const Route* route = find(head.method, head.path, nullptr, nullptr);
  return route != nullptr && route->options.online_lookup;
}

Response Router::body_too_large(const Request& head) const {
  std::vector<std::string> allowed;
  const Route* route = find(head.method, head.path, nullptr, &allowed);
  // No route takes the request at all (a body limit of 0): its answer does not depend on the
  // body, so it is the same 404 or 405 as without one.
  if (!route) return unrouted(allowed);
  if (!route->options.too_large_text.empty()) {
    return Response::text(400, route->options.too_large_text);
  }
  return Handler::body_too_large(head);
}

Response Router::serve(Request& request) {
  if (chain_) return chain_(request);
  return dispatch(request);
}

Response Router::dispatch(Request& request) const {
  std::vector<std::string> allowed;
  // Looks the route up after the middlewares, so a method or path they changed counts here, and
  // the route's parameters are not filled in until they call `next`.
  const Route* route = find(request.method, request.path, &request.params, &allowed);
  if (route) return route->handler(request);
  return unrouted(allowed);
}

Response Router::unrouted(const std::vector<std::string>& allowed) {
  if (allowed.empty()) return Response::not_found();
  Response r(405);
  for (auto& m : allowed) r.headers.add("Allow", m);
  return r;
}

}  // namespace telvaro::web::http
