#pragma once
// Request routing: exact paths with {name} segments and a trailing "*" wildcard, method
// matching with 404/405 replies, and a middleware chain that sees every request (matched or
// not) before the route's handler does.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "web/http/message.hpp"

namespace telvaro::web::http {

using HandlerFn = std::function<Response(Request&)>;
// A middleware gets the request and the rest of the chain; it may change the request, answer
// by itself, or call `next` and change the reply.
using Middleware = std::function<Response(Request&, const HandlerFn& next)>;

struct RouteOptions {
  // Largest request body the route accepts.
  std::uint64_t body_limit = 1 << 20;
  // The handler never blocks (or answers Response::on_worker() when it would) and may run on
  // a network thread.
  bool inline_ok = false;
  // The handler runs an external tool (ffmpeg) that may take long or hang: it waits its turn
  // on the server's tool queue instead of holding one of the workers that pages, streams and
  // the API need.
  bool tool_run = false;
  // The handler asks an online service (TMDB, AniDB): it waits its turn on the server's
  // lookup queue, which answers 503 once it is full, so that a service that never answers
  // holds a few lookups and none of the workers.
  bool online_lookup = false;
  // When set, a body over the limit is answered 400 with this text instead of 413, for
  // routes whose callers expect their own wording.
  std::string_view too_large_text = {};
};

class Router final : public Handler {
 public:
  // Middlewares run in the order they were added, the first added outermost.
  void use(Middleware middleware);
  // `method` "*" accepts every method. A GET route also answers HEAD (the server leaves the
  // body out). The pattern is matched segment by segment: "{name}" matches one non-empty
  // segment, a final "*" the rest of the path (also nothing).
  void handle(std::string_view method, std::string_view pattern, HandlerFn handler,
              RouteOptions options = {});

  std::uint64_t body_limit(const Request& head) const override;
  bool runs_inline(const Request& head) const override;
  bool runs_tool(const Request& head) const override;
  bool runs_lookup(const Request& head) const override;
  Response body_too_large(const Request& head) const override;
  Response serve(Request& request) override;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text, "{name}" or "*"
    HandlerFn handler;
    RouteOptions options;
  };
  // The route serving `method` on `path`, or null; literal segments win over parameters.
  // Fills `params` for the route found and `allowed` with the methods of every route whose
  // pattern matches the path.
  const Route* find(std::string_view method, std::string_view path, std::vector<Param>* params,
                    std::vector<std::string>* allowed) const;
  Response dispatch(Request& request) const;
  // The answer when no route serves the method: 404 when no pattern matches the path, else
  // 405 naming the methods that would be served.
  static Response unrouted(const std::vector<std::string>& allowed);

  std::vector<Route> routes_;
  // The routes a request can match, in the order they were added, by the request path's first
  // segment: those whose pattern starts with that literal segment and the `any_first_` ones,
  // whose pattern starts with a parameter or "*". Every request asks for its route several
  // times (body limit, where it runs, the handler), among dozens of routes.
  std::unordered_map<std::string, std::vector<std::size_t>, core::TextHash, std::equal_to<>>
      by_first_;
  std::vector<std::size_t> any_first_;
  std::vector<Middleware> middlewares_;
  HandlerFn chain_;  // the middlewares around dispatch, rebuilt by use()
};

}  // namespace telvaro::web::http
