// Writing every NFO file of a 10,000-video catalogue through the real server, and what the
// library page costs meanwhile:
//   build/release/bench/bench_nfo [videos]
// - POST /api/plugins/nfo/write-all: files per second, beside a reference measured in the same
//   run: the same files written by a plain loop (temporary file, write, fsync, rename) that
//   needs no database.
// - GET / on its own connection: p50 and p99 while nothing else runs, and while write-all runs
//   (the database is held only for each video's row, never while a file is written). The
//   target is a p99 under 25 ms.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "library/library.hpp"
#include "plugins/http_client.hpp"
#include "plugins/plugins.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_nfo: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a failed bench ends, whatever else runs
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t n = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.size()};
}

// A stored AniDB record of a usual size: titles, tags, a few characters and episodes.
std::string anidb_json(int aid) {
  plugins::AniDBResult r;
  r.id = aid;
  r.title = fmt::format("Anime {}", aid);
  r.type = "TV Series";
  r.episodes = 12;
  r.description = "Eine Beschreibung von ein paar Sätzen, wie AniDB sie liefert.\nZweite Zeile.";
  r.titles = {{"x-jat", "main", r.title}, {"ja", "official", "アニメ"}, {"en", "official", "A"}};
  for (int i = 0; i < 8; ++i) {
    plugins::AniDBTag t;
    t.id = i + 1;
    t.name = fmt::format("Tag {}", i);
    r.tags.push_back(t);
  }
  for (int i = 0; i < 4; ++i) {
    plugins::AniDBCharacter c;
    c.id = i + 1;
    c.name = fmt::format("Figur {}", i);
    c.seiyuu = plugins::AniDBSeiyuu{i + 100, "s.jpg", "Sprecher"};
    r.characters.push_back(c);
  }
  for (int i = 0; i < 12; ++i) {
    plugins::AniDBEpisode e;
    e.id = i + 1;
    e.number.text = std::to_string(i + 1);
    e.length = 24;
    e.titles = {{"en", "", fmt::format("Episode {}", i + 1)}};
    r.episode_list.push_back(e);
  }
  return plugins::to_json(r);
}

// The same file written without the service: temporary file, write, fsync, rename.
void plain_write(const std::string& target, const std::string& content) {
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + temp);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    die("write " + temp);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) die("close " + temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) die("rename " + temp);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  char dir_template[] = "/tmp/telvaro-bench-nfo-XXXXXX";
  if (!mkdtemp(dir_template)) die("mkdtemp");
  const fs::path dir(dir_template);
  auto opened = database::open((dir / "library.db").string());
  if (!opened) die(opened.error().message());
  auto& db = **opened;
  const auto ctx = core::Context::background();

  // 100 folders of 100 videos; every tenth with a stored AniDB record.
  std::vector<std::string> nfo_files;
  {
    auto session = db.session(ctx);
    auto stored = session.transaction([&](database::Session& s) -> core::Result<void> {
      for (int i = 0; i < count; ++i) {
        const fs::path folder = dir / fmt::format("Serie {:03}", i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        library::Video v;
        v.filename = fmt::format("Serie - {:04} [1080p].mkv", i);
        v.path = (folder / v.filename).string();
        v.title = fmt::format("Serie Folge {}", i);
        v.description = "Eine kurze Beschreibung.\nMit zwei Zeilen & Sonderzeichen <ok>.";
        v.tags = "serie, anime, 1080p";
        v.size = 1 << 20;
        v.external_ids = i % 2 == 0 ? R"({"tmdb":1396,"type":"tv"})" : "{}";
        if (i % 10 == 0) v.anidb_json = anidb_json(i + 1);
        TELVARO_TRY(library::insert_video(s, v));
        nfo_files.push_back(plugins::nfo_path(v.path));
      }
      return {};
    });
    if (!stored) die(stored.error().message());
  }

  library::Service lib(db);
  plugins::HttpClient client;
  plugins::Service service(db, lib, client);
  web::Deps deps{.lib = lib};
  deps.plugins = &service;
  deps.config.language = "de";
  auto app = web::make_app(std::move(deps));
  if (!app) die(app.error().message());
  core::CancelSource root;
  web::ServerTask task(**app, {.address = "127.0.0.1:0"}, logging::Logger(), root);
  if (!task.wait_listening()) die("server does not listen");

  // The library page on its own.
  telvaro::testing::HttpClient pages(task.port());
  auto home = [&] {
    const auto start = Clock::now();
    auto reply = pages.request("GET", "/");
    if (!reply || reply->status != 200) die("GET / failed");
    return ms_since(start);
  };
  for (int i = 0; i < 20; ++i) home();
  std::vector<double> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(home());

  // Write-all, with the library page asked for all the while.
  std::atomic<bool> running{true};
  double write_all_ms = 0;
  std::string answer;
  std::thread writer([&] {
    telvaro::testing::HttpClient c(task.port());
    const auto start = Clock::now();
    // Writing 10,000 files takes longer than the client's usual wait for a reply.
    c.send_raw(
        fmt::format("POST /api/plugins/nfo/write-all HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                    "Content-Length: 0\r\n\r\n",
                    task.port()));
    auto reply = c.read_reply(false, std::chrono::minutes(10));
    write_all_ms = ms_since(start);
    if (!reply || reply->status != 200) die("write-all failed");
    answer = reply->body;
    running = false;
  });
  std::vector<double> busy;
  while (running) busy.push_back(home());
  writer.join();
  if (answer != fmt::format("{{\"written\":{}}}\n", count)) die("write-all answered " + answer);

  // Reference: the same files written by a plain loop.
  std::vector<std::string> contents;
  contents.reserve(nfo_files.size());
  std::size_t bytes = 0;
  for (const auto& f : nfo_files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    contents.push_back(s.str());
    bytes += contents.back().size();
  }
  const auto plain_start = Clock::now();
  for (std::size_t i = 0; i < nfo_files.size(); ++i) plain_write(nfo_files[i], contents[i]);
  const double plain_ms = ms_since(plain_start);

  const auto idle_p = percentiles(idle);
  const auto busy_p = percentiles(busy);
  std::printf("NFO files for %d videos (%.1f MB written)\n", count,
              static_cast<double>(bytes) / 1e6);
  std::printf("  write-all through the server   %8.0f files/s  (%.1f s)\n",
              count / (write_all_ms / 1000), write_all_ms / 1000);
  std::printf("  reference: plain write loop    %8.0f files/s  (%.1f s)\n",
              count / (plain_ms / 1000), plain_ms / 1000);
  std::printf("  GET / idle                     p50 %6.2f ms   p99 %6.2f ms  (%zu requests)\n",
              idle_p.p50, idle_p.p99, idle_p.n);
  std::printf(
      "  GET / during write-all         p50 %6.2f ms   p99 %6.2f ms  (%zu requests)  "
      "target p99 < 25 ms: %s\n",
      busy_p.p50, busy_p.p99, busy_p.n, busy_p.p99 < 25 ? "met" : "NOT met");

  task.shutdown(std::chrono::seconds(2));
  fs::remove_all(dir);
  return 0;
}
