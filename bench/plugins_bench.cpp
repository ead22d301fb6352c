// What a TMDB search costs on top of what it waits for, against a fake TMDB on loopback:
//   build/release/bench/bench_plugins [rounds]
// - A cached search through the real server (GET /api/plugins/tmdb/search on a kept-alive
//   connection) beside GET /health on the same connection, and the service's own time for the
//   cache hit.
// - A search the cache cannot answer (a new query each round, so TMDB is asked and the answer
//   written to the cache) beside the fake's own answer time: the same request with the same
//   header sent by a plain kept-alive socket client. The difference is what the search adds.
// Each figure is the median of the rounds (best in brackets).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "library/library.hpp"
#include "plugins/http_client.hpp"
#include "plugins/plugins.hpp"
#include "support/fake_http_server.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_plugins: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a failed bench ends, whatever else runs
}

struct Figure {
  double median_us = 0;
  double best_us = 0;
};

// Runs `fn` `rounds` times (after a few unmeasured ones) and keeps the median and the best.
Figure measure(int rounds, const std::function<void(int)>& fn) {
  for (int i = 0; i < 5; ++i) fn(-1 - i);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    fn(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us.front()};
}

std::string show(const Figure& f) {
  return fmt::format("{:8.1f} µs ({:.1f})", f.median_us, f.best_us);
}

// Twenty hits of the mixed kinds TMDB answers with, about 6 KB.
std::string canned_answer() {
  std::string body = R"({"page":1,"results":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) body += ',';
    const char* kind = i % 3 == 0 ? "tv" : i % 3 == 1 ? "movie" : "person";
    body += fmt::format(
        R"({{"id":{},"media_type":"{}","title":"Titel {}","name":"Name {}","original_title":)"
        R"("Original {}","overview":"Eine Zusammenfassung von etwa zweihundert Zeichen, )"
        R"(damit die Antwort die Größe einer echten hat: Handlung, Figuren, Ort und Zeit.",)"
        R"("release_date":"2001-01-01","poster_path":"/p{}.jpg","popularity":12.5}})",
        1000 + i, kind, i, i, i, i);
  }
  body += R"(],"total_pages":1,"total_results":20})";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
  const std::string token = "bench-token";
  const std::string answer = canned_answer();
  testing::FakeHttpServer fake([&](const testing::FakeRequest&) {
    return testing::FakeReply{.headers = {{"Content-Type", "application/json;charset=utf-8"}},
                              .body = answer};
  });

  char dir_template[] = "/tmp/telvaro-bench-plugins-XXXXXX";
  if (!mkdtemp(dir_template)) die("mkdtemp");
  const std::filesystem::path dir(dir_template);
  auto opened = database::open((dir / "library.db").string());
  if (!opened) die(opened.error().message());
  auto& db = **opened;
  const auto ctx = core::Context::background();
  library::Service lib(db);
  plugins::HttpClient client;
  plugins::Service service(db, lib, client);
  if (!service.save_settings(ctx, plugins::kOnlineMetadata,
                             {{"tmdb_api_base", fake.base()}, {"tmdb_token", token}})) {
    die("settings");
  }

  web::Deps deps{.lib = lib};
  deps.plugins = &service;
  deps.config.language = "de";
  auto app = web::make_app(std::move(deps));
  if (!app) die(app.error().message());
  core::CancelSource root;
  web::ServerTask task(**app, {.address = "127.0.0.1:0"}, logging::Logger(), root);
  if (!task.wait_listening()) die("server does not listen");

  // ---- cached search
  if (!service.tmdb_search(ctx, "Matrix")) die("first search");
  const std::size_t asked = fake.request_count();
  telvaro::testing::HttpClient ours(task.port());
  auto get = [&](telvaro::testing::HttpClient& c, std::string_view target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto reply = c.request("GET", target, std::move(headers));
    if (!reply || reply->status != 200) die(fmt::format("GET {} failed", target));
  };
  const Figure cached_http =
      measure(rounds, [&](int) { get(ours, "/api/plugins/tmdb/search?q=MATRIX"); });
  const Figure health_http = measure(rounds, [&](int) { get(ours, "/health"); });
  const Figure cached_service = measure(rounds, [&](int) {
    if (!service.tmdb_search(ctx, " matrix ")) die("cached search");
  });
  if (fake.request_count() != asked) die("a cached search asked TMDB");

  // ---- searches TMDB answers
  const Figure uncached = measure(rounds, [&](int i) {
    auto found = service.tmdb_search(ctx, fmt::format("Suche {}", i));
    if (!found || found->size() != 14) die("search");
  });
  telvaro::testing::HttpClient raw(fake.port());
  const Figure reference = measure(rounds, [&](int i) {
    get(raw, fmt::format("/3/search/multi?language=de-DE&query=Suche+{}", i),
        {{"Authorization", "Bearer " + token}});
  });

  std::printf("TMDB search, %d rounds, median (best)\n", rounds);
  std::printf("  cached, through the server      %s   reference GET /health  %s\n",
              show(cached_http).c_str(), show(health_http).c_str());
  std::printf("  cached, the service's own time  %s\n", show(cached_service).c_str());
  std::printf("  asking the fake TMDB            %s   reference: the fake's own answer  %s\n",
              show(uncached).c_str(), show(reference).c_str());
  std::printf("  added by the search (median)    %8.1f µs   connections to the fake: %zu\n",
              uncached.median_us - reference.median_us, fake.connections());

  task.shutdown(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
  return 0;
}
