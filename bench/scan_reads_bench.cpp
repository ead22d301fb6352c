// A player's progress writes while a scan reads the whole catalogue, over a generated catalogue
// of 100,000 videos:
//   build/release/bench/bench_scan_reads [rows] [seconds]
// One thread runs the scan's whole-table read again and again, 10 ms apart: as the scan reads it
// (library::each_scan_row, on a read-only connection) and, as the reference in the same run,
// the same statement on the writer connection, where the scan read it before. Another thread
// meanwhile saves a progress position every millisecond through library::Service and times
// each save. Printed for both: the mean time of one read and the saves' median, 99th
// percentile and longest wait.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "library/library.hpp"
#include "library/scan_rows.hpp"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_scan_reads: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a failed bench ends, whatever else runs
}

template <class T>
T must(core::Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void generate(database::Database& db, int rows) {
  const auto ctx = core::Context::background();
  auto session = db.session(ctx);
  must(session.transaction([&](database::Session& s) -> core::Result<void> {
    for (int i = 0; i < rows; ++i) {
      library::Video v;
      v.path = fmt::format("/media/library/folder {}/Show.Name.S{:02}E{:02}.{}.mkv", i / 500,
                           i % 20 + 1, i % 24 + 1, i);
      v.filename = v.path.substr(v.path.rfind('/') + 1);
      v.title = v.filename;
      v.size = 1000000000 + i;
      v.modified_at = 1700000000 + i;
      v.duration = 1400;
      v.thumbnail = fmt::format("/var/lib/telvaro/thumbnails/{}_1.jpg", i + 1);
      v.parsed_series = "Show Name";
      v.parsed_season = i % 20 + 1;
      v.parsed_episode = i % 24 + 1;
      v.release_group = "GROUP";
      v.detected_quality = "1080p";
      v.added_at = 1700000000;
      TELVARO_TRY(library::insert_video(s, v));
    }
    return {};
  }),
       "generate");
}

struct Figures {
  double read_ms = 0;
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t saves = 0;
};

template <class Read>
Figures measure(database::Database& db, std::chrono::seconds length, Read read) {
  const auto ctx = core::Context::background();
  library::Service service(db);
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread saver([&] {
    double position = 0;
    while (!done.load()) {
      const auto start = Clock::now();
      must(service.update_progress(ctx, 1, position += 1, std::nullopt), "progress");
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  int reads = 0;
  double reading = 0;
  while (Clock::now() - start < length) {
    const auto began = Clock::now();
    read(ctx);
    reading += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  saver.join();
  std::sort(waits.begin(), waits.end());
  Figures f;
  f.read_ms = reading / reads;
  f.saves = waits.size();
  if (!waits.empty()) {
    f.median_ms = waits[waits.size() / 2];
    f.p99_ms = waits[waits.size() * 99 / 100];
    f.max_ms = waits.back();
  }
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-36s read %6.1f ms  saves %5zu: median %6.3f ms  p99 %7.3f ms  max %7.3f ms\n",
              what, f.read_ms, f.saves, f.median_ms, f.p99_ms, f.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto length = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
  const auto folder = std::filesystem::temp_directory_path() /
                      fmt::format("telvaro-scan-reads-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(folder);
  {
    auto db = must(database::open((folder / "library.db").string()), "open");
    generate(*db, rows);
    std::printf("%d rows; each run %lld s\n", rows, static_cast<long long>(length.count()));
    std::int64_t seen = 0;
    auto scan_read = [&](const core::Context& ctx) {
      must(library::each_scan_row(ctx, *db, [&](library::ScanRow&& row) { seen += row.id; }),
           "scan read");
    };
    // The statement each_scan_row runs and the same records, on the writer as the scan used to
    // read them.
    auto writer_read = [&](const core::Context& ctx) {
      must(db->session(ctx).query(
               "SELECT id,path,size,modified_at,duration,thumbnail,parsed_series,parsed_season,"
               "parsed_episode,release_group,detected_quality,episode_title,parsed_title,"
               "parsed_year FROM videos",
               {},
               [&](const database::Row& r) {
                 library::ScanRow row{
                     r.int64(0),
                     r.text(1),
                     r.int64(2),
                     r.int64(3),
                     r.real(4),
                     r.text(5),
                     {r.text(6), static_cast<std::int32_t>(r.int64(7)),
                      static_cast<std::int32_t>(r.int64(8)), r.text(9), r.text(10), r.text(11),
                      r.text(12), static_cast<std::int32_t>(r.int64(13))}};
                 seen += row.id;
               }),
           "writer read");
    };
    // Two turns each, alternating, so that a drift of the machine's speed meets both.
    for (int turn = 0; turn < 2; ++turn) {
      print("scan read on a read-only connection", measure(*db, length, scan_read));
      print("reference: same read on the writer", measure(*db, length, writer_read));
    }
    if (seen == 0) die("nothing read");
  }
  std::filesystem::remove_all(folder);
  return 0;
}
