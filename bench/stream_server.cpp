// The streaming side of the web interface on its own, for the streaming benchmark: the real
// server, router, catalogue lookup and file serving, with one catalogued video.
//   bench_stream_server <video file> <port>
// Prints "ready <id>" once it listens, serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "database/database.hpp"
#include "library/library.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"
#include "web/media.hpp"

using namespace telvaro;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_stream_server <video file> <port>\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto db_path = std::filesystem::temp_directory_path() /
                       ("telvaro-bench-" + std::to_string(getpid()) + ".db");
  auto db = database::open(db_path.string());
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  const std::string path = std::filesystem::absolute(argv[1]).string();
  auto ctx = core::Context::background();
  library::Video video;
  video.path = path;
  video.filename = "bench.mkv";
  video.size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  video.container = "matroska";
  auto added = library::insert_video(ctx, **db, video);
  if (!added) {
    std::fprintf(stderr, "%s\n", added.error().message().c_str());
    return 1;
  }
  library::Service lib(**db);
  web::http::Router router;
  // Registered as the program registers it: on the network thread unless the catalogue is busy.
  const std::vector<std::string> libraries = {std::filesystem::path(path).parent_path().string()};
  router.handle("GET", "/stream/{id}",
                [&](web::http::Request& r) { return web::stream(lib, libraries, r); },
                {.inline_ok = true});
  web::http::Server server({.address = std::string("127.0.0.1:") + argv[2]}, router);
  if (auto ok = server.listen(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  std::printf("ready 1\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (void)server.shutdown(std::chrono::seconds(2));
  std::filesystem::remove(db_path);
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db_path.string() + suffix);
  return 0;
}
