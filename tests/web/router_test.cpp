/*
 * Runs requests through the router in memory, without a socket: a Request is built by hand, handed
 * to serve(), and the returned Response is checked. Handlers that echo their name and captured
 * parameters make the reply body show which route won and what it captured. Later tests call the
 * query coding functions, the request's query helpers and the reply factories directly, with no
 * router. Tests share no state: a router is built inside the test using it and has its routes and
 * middlewares before the first request.
 */
#include "web/http/router.hpp"

#include <gtest/gtest.h>

#include <span>

namespace telvaro::web::http {
namespace {

// Path and target get the same text, so these requests carry no query; tests about queries set
// raw_query themselves.
Request make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

// A handler that answers with its own name and the parameters it got.
HandlerFn named(std::string name) {
  // The closure owns the name, because the router calls it long after named() has returned.
  // Parameters are appended in the order they were captured: "/subtitles/3/0" answers "subtitle
  // id=3 index=0".
  return [name = std::move(name)](Request& r) {
    Response res;
    res.body = name;
    for (const auto& p : r.params) res.body += " " + p.key + "=" + p.value;
    return res;
  };
}

// A router of named handlers for the tables below.
Router sample_router() {
  Router router;
  // The method "*" accepts whatever method comes, so DELETE reaches this route too. The slash
  // before the path's "*" must be present in the request: "/static/" matches with an empty
  // capture, "/static" does not match.
  router.handle("*", "/static/*", named("static"));
  router.handle("GET", "/", named("home"));
  router.handle("GET", "/settings", named("settings"));
  router.handle("POST", "/settings", named("save"));
  router.handle("GET", "/video/{id}", named("detail"));
  router.handle("GET", "/subtitles/{id}/{index}", named("subtitle"));
  router.handle("POST", "/api/scan", named("scan"));
  router.handle("POST", "/api/scan/cancel", named("cancel"));
  // Added before the literal "apply" route on purpose of the tables: a router that took the first
  // match by order of registration would have to be told apart from one preferring literal
  // segments.
  router.handle("GET", "/api/plugins/anidb/{aid}", named("anidb"));
  router.handle("POST", "/api/plugins/anidb/apply", named("apply"));
  return router;
}

// A request, and the status, body and Allow fields the router answers it with.
struct RouteCase {
  std::string method, path;
  int status;
  std::string body;
  // Left empty in the 200 and 404 rows, which thereby also require that no Allow field is sent.
  std::vector<std::string_view> allow = {};
};

void expect_routes(Router& router, std::span<const RouteCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A fresh request for each row, since serve() takes it by reference and the handlers read
    // captured parameters from it; nothing carries over from the row before.
    auto req = make(c.method, c.path);
    auto res = router.serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.all("Allow"), c.allow);
  }
}

TEST(Router, MatchesExactPathsParametersAndWildcards) {
  const RouteCase cases[] = {
      {"GET", "/", 200, "home"},
      {"GET", "/settings", 200, "settings"},
      {"POST", "/settings", 200, "save"},
      {"GET", "/settings/", 404, "404 page not found\n"},
      {"POST", "/api/scan/", 404, "404 page not found\n"},
      {"GET", "/video/12", 200, "detail id=12"},
      {"GET", "/video/", 404, "404 page not found\n"},
      {"GET", "/video/12/more", 404, "404 page not found\n"},
      {"GET", "/subtitles/3/0", 200, "subtitle id=3 index=0"},
      {"GET", "/static/app.css", 200, "static *=app.css"},
      {"DELETE", "/static/a/b.css", 200, "static *=a/b.css"},
      {"GET", "/static/", 200, "static *="},
      {"GET", "/static", 404, "404 page not found\n"},
      {"POST", "/api/scan/cancel", 200, "cancel"},
      // A literal segment wins over a parameter, but only for its own method.
      {"POST", "/api/plugins/anidb/apply", 200, "apply"},
      {"GET", "/api/plugins/anidb/apply", 200, "anidb aid=apply"},
      {"GET", "/api/plugins/anidb/17", 200, "anidb aid=17"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      // HEAD is served by the GET route; the server leaves the body out.
      {"HEAD", "/video/5", 200, "detail id=5"},
  };
  Router router = sample_router();
  expect_routes(router, cases);
}

// Routes whose pattern starts with a parameter or "*" are tried for every path, whether they
// were added before or after the literal ones sharing the path's first segment.
TEST(Router, PatternsStartingWithAParameterOrWildcardMeetLiteralOnes) {
  Router router;
  router.handle("GET", "/{lang}/about", named("about"));
  router.handle("GET", "/de/about", named("de-about"));
  router.handle("PUT", "/*", named("put"));
  router.handle("GET", "/de/{page}", named("de-page"));
  const RouteCase cases[] = {
      {"GET", "/de/about", 200, "de-about"},
      {"GET", "/en/about", 200, "about lang=en"},
      {"GET", "/de/faq", 200, "de-page page=faq"},
      {"PUT", "/de/about", 200, "put *=de/about"},
      {"PUT", "/fr", 200, "put *=fr"},
      {"GET", "/fr", 405, "", {"PUT"}},
      {"DELETE", "/de/about", 405, "", {"GET", "PUT"}},
      {"DELETE", "/en/about", 405, "", {"GET", "PUT"}},
  };
  expect_routes(router, cases);
}

TEST(Router, WrongMethodGives405WithOneAllowHeaderPerMethod) {
  Router router = sample_router();
  struct Case {
    std::string method, path;
    std::vector<std::string_view> allow;
  };
  // Allow gathers the methods of the different patterns matching the path: for
  // "/api/plugins/anidb/apply", GET comes from the "{aid}" route and POST from the literal one.
  // HEAD gets 405 where only POST exists, because it has no GET route to fall back on.
  const Case cases[] = {
      {"POST", "/", {"GET"}},
      {"PUT", "/settings", {"GET", "POST"}},
      {"GET", "/api/scan", {"POST"}},
      {"HEAD", "/api/scan", {"POST"}},
      {"DELETE", "/api/plugins/anidb/apply", {"GET", "POST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = make(c.method, c.path);
    auto res = router.serve(req);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.headers.all("Allow"), c.allow);
  }
}

TEST(Router, MiddlewaresRunOutermostFirstAroundEveryRequest) {
  Router router;
  std::vector<std::string> seen;
  // The middleware added first is the outermost. It sets request_id before calling next, and the
  // inner one reads it from the same Request; what follows next() runs once the reply is made.
  router.use([&](Request& r, const HandlerFn& next) {
    seen.push_back("outer " + r.path);
    r.request_id = "id-1";
    auto res = next(r);
    seen.push_back("outer saw " + std::to_string(res.status));
    return res;
  });
  router.use([&](Request& r, const HandlerFn& next) {
    seen.push_back("inner " + r.request_id);
    return next(r);
  });
  router.handle("GET", "/x", [](Request&) { return Response(204); });

  auto a = make("GET", "/x");
  EXPECT_EQ(router.serve(a).status, 204);
  auto b = make("GET", "/missing");
  EXPECT_EQ(router.serve(b).status, 404);
  // The list is not cleared between the two requests, so it holds three entries for the 204 and
  // three for the 404: middlewares also wrap replies to paths without a route.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer /x", "inner id-1", "outer saw 204",
                                            "outer /missing", "inner id-1", "outer saw 404"}));
}

TEST(Router, RouteOptionsAreFoundBeforeTheBodyIsRead) {
  Router router;
  router.handle("POST", "/upload", [](Request&) { return Response(204); }, {.body_limit = 5 << 20});
  router.handle("GET", "/health", [](Request&) { return Response(200); }, {.inline_ok = true});
  router.handle("GET", "/slow", [](Request&) { return Response(200); });

  // 5 << 20 is 5242880 bytes. The lookup needs both method and path: "/health" exists only for
  // GET, so POST there finds no route and yields 0.
  EXPECT_EQ(router.body_limit(make("POST", "/upload")), 5u << 20);
  EXPECT_EQ(router.body_limit(make("POST", "/health")), 0u);
  EXPECT_TRUE(router.runs_inline(make("GET", "/health")));
  // A path without a route counts as inline, whereas a registered route does so only when its
  // options ask for it, as "/slow" shows.
  EXPECT_TRUE(router.runs_inline(make("GET", "/unknown")));
  EXPECT_FALSE(router.runs_inline(make("GET", "/slow")));
}

TEST(Query, DecodesLikeBrowsersEncodeForms) {
  // Splitting at "&" comes before decoding, so "%26" stays inside its value. Of the seven pieces,
  // the empty one and "bad=%zz" are dropped, which leaves five; the repeated "q" is kept in its
  // place.
  auto params = parse_query("q=a+b%26c&page=2&&q=second&flag&bad=%zz&x=%C3%A4");
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0].key, "q");
  EXPECT_EQ(params[0].value, "a b&c");
  EXPECT_EQ(params[1].value, "2");
  EXPECT_EQ(params[2].value, "second");
  EXPECT_EQ(params[3].key, "flag");
  EXPECT_EQ(params[3].value, "");
  EXPECT_EQ(params[4].value, "\xC3\xA4");
}

TEST(Query, EdgeCasesOfDecoding) {
  struct Case {
    std::string_view raw;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a", {{"a", ""}}},  // a key without "=" has the empty value
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1=2", {{"a", "1=2"}}},      // the first "=" splits
      {"a+b=c+d", {{"a b", "c d"}}},  // "+" is a blank in keys and values
      {"a=%2B%20", {{"a", "+ "}}},
      {"a=%00b", {{"a", std::string("\0b", 2)}}},
      {"x=%4", {}},  // a cut escape leaves the pair out
      {"x=%", {}},
      {"x%zz=1&y=2", {{"y", "2"}}},  // so does a malformed one in the key
      {"x=a%2", {}},
      {"x=%e4&y", {{"x", "\xe4"}, {"y", ""}}},  // bytes as they are, not checked as UTF-8
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Turned into pairs so that whole lists are compared, with order and repeated keys included.
    for (auto& p : parse_query(c.raw)) got.emplace_back(p.key, p.value);
    EXPECT_EQ(got, c.want) << c.raw;
  }
  // Unlike parse_query, which drops just the malformed pair, percent_decode gives no result at all
  // for a bad or cut escape.
  EXPECT_EQ(percent_decode("a+b%2Fc"), "a+b/c");  // outside forms "+" stays
  EXPECT_EQ(percent_decode("%41%62"), "Ab");
  EXPECT_EQ(percent_decode("50%"), std::nullopt);
  EXPECT_EQ(percent_decode("%g0"), std::nullopt);
}

TEST(Query, EncodesSortedByKeyKeepingTheOrderOfValues) {
  struct Case {
    std::vector<Param> params;
    std::string want;
  };
  // Sorting is by key alone and stable: "b=2" stays ahead of "b=1". Blanks become "+", and other
  // escapes are written per UTF-8 byte with upper-case digits, so "ä" becomes "%C3%A4".
  const Case cases[] = {
      {{{"page", "2"}}, "page=2"},
      {{{"q", "x"}, {"page", "2"}}, "page=2&q=x"},
      {{{"b", "2"}, {"a", "z"}, {"b", "1"}}, "a=z&b=2&b=1"},
      {{{"q", "a b&c/ä<"}}, "q=a+b%26c%2F%C3%A4%3C"},
      {{{"k", "-_.~"}}, "k=-_.~"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query(c.params), c.want);
}

TEST(Query, RequestHelpersReadTheRawQuery) {
  Request r;
  r.raw_query = "poster&q=first&q=second";
  // Keys are compared whole, so "post" does not match "poster". query_value returns the first of
  // repeated values and an empty string for a missing key; only has_query tells a bare "poster"
  // from an absent one.
  EXPECT_TRUE(r.has_query("poster"));
  EXPECT_FALSE(r.has_query("post"));
  EXPECT_EQ(r.query_value("q"), "first");
  EXPECT_EQ(r.query_value("none"), "");
  EXPECT_EQ(percent_decode("/a%20b/%E2%96%B6"), "/a b/\xE2\x96\xB6");
  EXPECT_EQ(percent_decode("/a+b"), "/a+b");
  EXPECT_FALSE(percent_decode("/a%2"));
}

TEST(Replies, PlainTextFailuresCarryNosniffAndANewline) {
  auto r = Response::not_found();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.value("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff");
  // The error's message becomes the body with a newline added, so its text reaches the client as
  // it is.
  auto f = Response::failure(core::Error("database is locked"));
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "database is locked\n");
}

}  // namespace
}  // namespace telvaro::web::http
