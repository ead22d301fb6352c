// The catalogue queries over a generated library of 100,000 videos, each beside the same SQL
// run by the sqlite3 shell on the same file in the same run:
//   build/release/bench/bench_library [rows] [rows with files] [--keep|-] [query]
// With TELVARO_BENCH_REUSE=<folder kept by an earlier --keep run> that catalogue is measured
// again instead of a new one being generated (the row counts are then ignored).
// The shell's figure is (time of a session running the statement N times − time of an empty
// session) / N, so its start-up is not counted; ours is the mean of N calls. Both take the
// best of five alternating rounds. `diagnostics` also reads the status of every file and its NFO,
// which the shell cannot do: its second reference adds a plain loop of the same stat() calls.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "database/database.hpp"
#include "library/library.hpp"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_library: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a failed bench ends, whatever else runs
}

template <class T>
T must(core::Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

constexpr const char* kSeries[] = {
    "Dark",         "Severance",   "The Expanse",      "Fargo",
    "Twin Peaks",   "Chernobyl",   "Mad Men",          "The Wire",
    "Black Mirror", "Succession",  "Better Call Saul", "Stranger Things",
    "Frieren",      "Mushishi",    "Monster",          "Cowboy Bebop",
    "Planetes",     "Steins Gate", "Attack on Titan",  "Vinland Saga"};
constexpr const char* kWords[] = {"night", "river", "storm",  "city",   "ghost", "summer", "dark",
                                  "last",  "road",  "winter", "echo",   "glass", "north",  "silent",
                                  "blue",  "stone", "fire",   "empire", "heart", "shadow"};
constexpr const char* kGroups[] = {"", "", "GROUP", "SPARKS", "RARBG", "SubsPlease", "Erai-raws"};

// A library with the mix a home server holds: mostly H.264 and HEVC in 1080p, a share of 4K,
// two thirds recognised episodes, five years of additions, a few percent duplicates. The
// episodes belong to some two thousand series of 10 to 60 episodes each, in seasons of 6 to 24
// with a few specials; one episode in ten spells its series another way (dots, lower case).
void generate(database::Database& db, const std::filesystem::path& root, int rows, int with_files) {
  std::mt19937_64 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  const auto now = static_cast<std::int64_t>(std::time(nullptr));

  auto ctx = core::Context::background();
  auto session = db.session(ctx);
  // The series whose episodes are being written, and where in it the next one stands.
  int series_index = -1, series_length = 0, per_season = 1, written = 0;
  std::string series_name;
  auto next_episode = [&] {
    if (written == series_length) {
      ++series_index;
      series_name =
          fmt::format("{} {}", kSeries[series_index % 20], kWords[series_index / 20 % 20]);
      if (series_index >= 400) series_name += fmt::format(" {}", series_index / 400 + 1);
      series_length = 10 + pick(51);
      per_season = 6 + pick(19);
      written = 0;
    }
    const int at = written++;
    return std::pair{1 + at / per_season, 1 + at % per_season};
  };
  must(session.transaction([&](database::Session& s) -> core::Result<void> {
    std::string last_hash;
    for (int i = 0; i < rows; ++i) {
      const bool files = i < with_files;
      const bool episode = chance(65);
      const char* series = kSeries[pick(20)];
      int season = 0, number = 0;
      std::string parsed_series;
      if (episode) {
        std::tie(season, number) = next_episode();
        series = series_name.c_str();
        parsed_series = series_name;
        if (chance(3)) season = 0;  // a special
        if (chance(10)) {
          std::replace(parsed_series.begin(), parsed_series.end(), ' ', '.');
          std::transform(parsed_series.begin(), parsed_series.end(), parsed_series.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
      }
      std::string title = episode
                              ? fmt::format("{} S{:02}E{:02}", series, season, number)
                              : fmt::format("The {} {} {}", kWords[pick(20)], kWords[pick(20)], i);
      const int r = pick(100);
      const int width = r < 15 ? 3840 : r < 20 ? 2560 : r < 65 ? 1920 : r < 85 ? 1280 : 720;
      const int height = width * 9 / 16;
      const int c = pick(100);
      const char* codec = c < 55   ? "h264"
                          : c < 85 ? "hevc"
                          : c < 90 ? "av1"
                          : c < 95 ? "mpeg4"
                                   : "vp9";
      const bool mp4 = chance(30);
      const char* group = kGroups[pick(7)];
      std::string filename =
          fmt::format("{}{}.{}p.{}{}.{}", title, i, height, codec,
                      *group ? std::string("-") + group : "", mp4 ? "mp4" : "mkv");
      std::replace(filename.begin(), filename.end(), ' ', '.');
      std::string folder = files
                               ? (root / "media" / series).string()
                               : fmt::format("/srv/media/{}/{}", episode ? "tv" : "movies", series);
      std::string path = folder + "/" + filename;
      if (files) {
        std::filesystem::create_directories(folder);
        std::ofstream(path).put('x');
        if (chance(50)) std::ofstream(path.substr(0, path.rfind('.')) + ".nfo") << "<movie/>";
      }
      // About 3% of the files are copies of the one before.
      std::string hash =
          (!last_hash.empty() && chance(3)) ? last_hash : fmt::format("{:016x}", rng());
      last_hash = hash;
      const std::int64_t added = now - static_cast<std::int64_t>(rng() % (5 * 365 * 86400ULL));
      const bool played = chance(30);
      const std::int64_t last_played = played ? added + pick(86400 * 30) : 0;
      const bool watched = played && chance(60);
      const double position = played && !watched ? 60.0 + pick(3000) : 0.0;
      const std::int64_t size = 200'000'000 + static_cast<std::int64_t>(rng() % 8'000'000'000ULL);
      const double duration = episode ? 1200 + pick(1800) : 5400 + pick(3600);
      std::string audio =
          chance(2) ? "null"
          : chance(40)
              ? R"([{"codec":"aac","channels":2,"language":"ger","title":"Deutsch"},{"codec":"ac3","channels":6,"language":"eng","title":"English 5.1"}])"
              : R"([{"codec":"aac","channels":2,"language":"jpn","title":""}])";
      std::string subs =
          chance(30) ? R"([{"codec":"subrip","language":"ger","forced":false}])" : "null";
      std::string chapters =
          chance(20)
              ? R"([{"start":0,"end":300,"title":"Intro"},{"start":300,"end":1200,"title":"Part 1"},{"start":1200,"end":2400,"title":"Credits"}])"
              : "null";
      std::string thumbnail = chance(90) ? fmt::format("data/thumbnails/{}.jpg", i + 1) : "";
      std::string poster = chance(20) ? fmt::format("data/posters/{}.jpg", i + 1) : "";
      std::string tags = chance(15) ? std::string(kWords[pick(20)]) + ", anime" : "";
      std::string description =
          chance(40) ? fmt::format("A story of the {} and the {} in the {} of {}. {} {} {}.",
                                   kWords[pick(20)], kWords[pick(20)], kWords[pick(20)], series,
                                   kWords[pick(20)], kWords[pick(20)], kWords[pick(20)])
                     : "";
      library::Video v;
      v.path = std::move(path);
      v.filename = filename;
      v.title = title;
      v.size = size;
      v.hash = hash;
      v.modified_at = added;
      v.duration = duration;
      v.video_codec = codec;
      v.width = width;
      v.height = height;
      v.fps = 23.976;
      v.bitrate = size * 8 / static_cast<std::int64_t>(duration);
      v.container = mp4 ? "mov,mp4,m4a,3gp,3g2,mj2" : "matroska,webm";
      v.hdr = width == 3840 && chance(40);
      v.audio_json = audio;
      v.subtitle_json = subs;
      v.chapters_json = chapters;
      v.thumbnail = thumbnail;
      v.poster = poster;
      v.added_at = added;
      if (played) v.last_played = last_played;
      v.playback_position = position;
      v.watched = watched;
      v.favorite = chance(5);
      v.tags = tags;
      v.description = description;
      v.external_ids = episode ? "{}" : R"({"tmdb":"603"})";
      v.parsed_series = parsed_series;
      v.parsed_season = episode ? season : 0;
      v.parsed_episode = episode ? number : 0;
      v.release_group = group;
      v.detected_quality = height == 2160 ? "2160p" : "1080p";
      TELVARO_TRY(library::insert_video(s, v));
    }
    for (int i = 0; i < 150; ++i) {
      TELVARO_TRY(s.execute(
          "INSERT INTO scan_errors (path,error,failed_at,size,ignored) VALUES (?,?,?,?,?)",
          std::vector<database::Value>{std::string_view(fmt::format("/srv/broken/{}.mkv", i)),
                                       std::string_view("ffprobe failed"), now - i,
                                       std::int64_t{1000}, std::int64_t{i % 3 == 0}}));
    }
    return {};
  }),
       "generate");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall and processor time of one measurement. The machine may be shared, so the processor
// time (user + system) is the figure compared; the wall time is shown beside it.
struct Sample {
  double wall = 1e9;
  double cpu = 1e9;
  void keep_best(const Sample& other) {
    wall = std::min(wall, other.wall);
    cpu = std::min(cpu, other.cpu);
  }
};

double cpu_self() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_children() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// `n` calls of `fn`, per call.
Sample measure(const std::function<void()>& fn, int n) {
  const double cpu = cpu_self();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return {seconds_since(start) / n, (cpu_self() - cpu) / n};
}

// One shell session running `script` against the database (the shell is reaped before
// run_process returns, so its processor time is in RUSAGE_CHILDREN by then).
Sample shell_session(const std::string& db_path, const std::filesystem::path& script) {
  const double cpu = cpu_children();
  const auto start = Clock::now();
  auto result = core::run_process(core::Context::background(),
                                  {.program = "sqlite3",
                                   .args = {"-batch", db_path, ".read " + script.string()},
                                   .separate_stderr = true});
  Sample took{seconds_since(start), cpu_children() - cpu};
  if (!result.ok() || !result.errors.empty()) {
    die(fmt::format("sqlite3: {} {}", result.failure ? result.failure->message() : "",
                    result.errors));
  }
  return took;
}

struct Case {
  Case(std::string case_name, std::function<void()> ours_fn, std::vector<std::string> statements,
       std::function<void()> extra_fn = {}, std::string extra_label = {})
      : name(std::move(case_name)),
        ours(std::move(ours_fn)),
        sql(std::move(statements)),
        extra(std::move(extra_fn)),
        extra_name(std::move(extra_label)) {}
  std::string name;
  std::function<void()> ours;
  std::vector<std::string> sql;  // what one call runs
  std::function<void()> extra;   // a second reference beside the shell, or none
  std::string extra_name;
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int with_files = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const std::string only = argc > 4 ? argv[4] : "";  // run only the queries naming this
  const char* reuse = std::getenv("TELVARO_BENCH_REUSE");
  if (reuse == nullptr || *reuse == '\0') {
    const auto root = std::filesystem::temp_directory_path() /
                      fmt::format("telvaro-bench-library-{}", ::getpid());
    std::filesystem::create_directories(root);
    const std::string db_path = (root / "library.db").string();
    {
      auto db = must(database::open(db_path), "open");
      auto start = Clock::now();
      generate(*db, root, rows, with_files);
      must(db->execute(core::Context::background(), "PRAGMA wal_checkpoint(TRUNCATE)"),
           "checkpoint");
      std::printf("generated %d videos (%d with files) in %.1f s, database %.1f MB\n", rows,
                  with_files, seconds_since(start),
                  static_cast<double>(std::filesystem::file_size(db_path)) / 1e6);
    }
    // The queries are measured by a fresh process that opens the catalogue as the server does:
    // a hundred thousand inserts leave this one's heap in a state no reader of the catalogue
    // is in (the first series page measured 1.4 to 1.9 times slower right after them).
    // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs now, the process is replaced next
    ::setenv("TELVARO_BENCH_REUSE", root.c_str(), 1);
    const bool keep = argc > 3 && std::string_view(argv[3]) == "--keep";
    if (!keep) ::setenv("TELVARO_BENCH_REMOVE", "1", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    std::fflush(stdout);
    ::execv("/proc/self/exe", argv);
    die(fmt::format("exec: {}", core::errno_text(errno)));
  }

  const std::filesystem::path root(reuse);
  struct Cleanup {
    std::filesystem::path root;
    bool keep;
    ~Cleanup() {
      if (keep) {
        std::printf("kept %s\n", root.c_str());
      } else {
        std::filesystem::remove_all(root);
      }
    }
  } cleanup{root, std::getenv("TELVARO_BENCH_REMOVE") == nullptr};
  const std::string db_path = (root / "library.db").string();
  auto db = must(database::open(db_path), "open");
  std::vector<std::string> paths;  // every video's, for the diagnostics' stat() loop
  must(db->query(core::Context::background(), "SELECT path FROM videos", {},
                 [&](const database::Row& row) { paths.push_back(row.text(0)); }),
       "paths");
  std::printf("measuring %zu videos in %s\n", paths.size(), db_path.c_str());

  library::Service service(*db);
  auto ctx = core::Context::background();
  auto cols = std::string(library::kVideoColumns);
  // A collection's condition as the shell runs it: its one bound value (the `recent` cut-off)
  // written in place of the "?".
  auto collection_condition = [](std::string_view id) {
    std::vector<std::string> where{"1=1"};
    std::vector<database::Value> params;
    library::apply_collection(where, params, id);
    if (!params.empty()) {
      std::string& last = where.back();
      last.replace(last.find('?'), 1, std::to_string(std::get<std::int64_t>(params.front())));
    }
    return where;
  };
  const std::vector<std::string> recent = collection_condition("recent");
  auto collection_counts = [&] {
    std::vector<std::string> sql;
    for (const auto& c : library::collection_table()) {
      sql.push_back(fmt::format("SELECT COUNT(*) FROM videos WHERE {}",
                                fmt::join(collection_condition(c.id), " AND ")));
    }
    return sql;
  };
  const std::string like = "'%night%'";

  auto list = [&](library::Query q) {
    return [&service, &ctx, q] { must(service.list(ctx, q), "list"); };
  };
  auto count = [&](library::Query q) {
    return [&service, &ctx, q] { must(service.count(ctx, q), "count"); };
  };
  library::Query by_name, in_recent, searched, filtered;
  by_name.sort = "name";
  in_recent.collection = "recent";
  searched.search = "night";
  filtered.codec = "hevc";
  filtered.resolution = "4k";
  filtered.state = "unwatched";

  // The series list as the shell runs it: limit and offset in place of the "?".
  auto series_list = [](std::int32_t offset) {
    std::string sql(library::series_list_sql());
    sql.replace(sql.find("LIMIT ? OFFSET ?"), 16, fmt::format("LIMIT 60 OFFSET {}", offset));
    return sql;
  };
  const std::int32_t series_total = must(service.series_count(ctx), "series count");
  const std::int32_t last_series_page = std::max(0, (series_total - 1) / 60 * 60);
  // A series from the middle of the list, and its episodes as the shell reads them.
  const auto middle = must(service.series_list(ctx, 1, series_total / 2), "series list");
  const std::string series_key = middle.empty() ? "" : middle.front().key;
  std::string series_episodes(library::series_episodes_sql());
  series_episodes.replace(series_episodes.find("series_key=?"), 12,
                          fmt::format("series_key='{}'", series_key));
  if (!middle.empty()) {
    const auto shown = must(service.series(ctx, series_key), "series");
    std::printf("%d series; the series page shows \"%s\" with %zu episodes\n", series_total,
                shown.name.c_str(), shown.episodes.size());
  }

  std::vector<Case> cases = {
      {"List first page, newest first",
       list({}),
       {fmt::format("SELECT {} FROM videos WHERE 1=1 ORDER BY added_at DESC LIMIT 60 OFFSET 0",
                    cols)}},
      {"List first page, by name",
       list(by_name),
       {fmt::format(
           "SELECT {} FROM videos WHERE 1=1 ORDER BY filename COLLATE NOCASE LIMIT 60 OFFSET 0",
           cols)}},
      {"List first page, recent collection",
       list(in_recent),
       {fmt::format("SELECT {} FROM videos WHERE {} ORDER BY added_at DESC LIMIT 60 OFFSET 0", cols,
                    fmt::join(recent, " AND "))}},
      {"List first page, search",
       list(searched),
       {fmt::format("SELECT {} FROM videos WHERE 1=1 AND (filename LIKE {} OR title LIKE {} OR "
                    "tags LIKE {} OR description LIKE {} OR parsed_series LIKE {}) ORDER BY "
                    "added_at DESC LIMIT 60 OFFSET 0",
                    cols, like, like, like, like, like)}},
      {"Count, search",
       count(searched),
       {fmt::format("SELECT COUNT(*) FROM videos WHERE 1=1 AND (filename LIKE {} OR title LIKE {} "
                    "OR tags LIKE {} OR description LIKE {} OR parsed_series LIKE {})",
                    like, like, like, like, like)}},
      {"Count, codec+4k+unwatched",
       count(filtered),
       {"SELECT COUNT(*) FROM videos WHERE 1=1 AND video_codec='hevc' AND width>=3840 AND "
        "watched=0"}},
      {"SmartCollections (7 counts)", [&] { must(service.smart_collections(ctx), "collections"); },
       collection_counts()},
      {"Stats",
       [&] { must(service.stats(ctx), "stats"); },
       {"SELECT COUNT(*),COALESCE(SUM(size),0),COALESCE(SUM(duration),0),COALESCE(SUM(watched),0),"
        "COALESCE(SUM(favorite),0),COALESCE(SUM(width>=3840),0),COALESCE(SUM(width>=1920 AND "
        "width<3840),0) FROM videos",
        "SELECT COUNT(*) FROM scan_errors WHERE ignored=0"}},
      {"Duplicates",
       [&] { must(service.duplicates(ctx), "duplicates"); },
       {"SELECT hash,COUNT(*),SUM(size),GROUP_CONCAT(path,char(10)) FROM videos WHERE hash<>'' "
        "GROUP BY hash HAVING COUNT(*)>1 ORDER BY SUM(size) DESC LIMIT 200"}},
      {"Series list, first page",
       [&] { must(service.series_list(ctx, 60, 0), "series list"); },
       {series_list(0)}},
      {"Series list, last page",
       [&] { must(service.series_list(ctx, 60, last_series_page), "series list"); },
       {series_list(last_series_page)}},
      {"Series count",
       [&] { must(service.series_count(ctx), "series count"); },
       {std::string(library::series_count_sql())}},
      {"Series page (episodes of one series)",
       [&] { must(service.series(ctx, series_key), "series"); },
       {series_episodes}},
      {"Diagnostics",
       [&] { must(service.diagnostics(ctx), "diagnostics"); },
       {"SELECT id,title,path,size,duration,video_codec,width,height,bitrate,container,audio_json,"
        "poster,thumbnail FROM videos ORDER BY title COLLATE NOCASE"},
       [&] {
         struct stat st {};
         for (const auto& p : paths) {
           if (::stat(p.c_str(), &st) == 0) {
             (void)::stat((p.substr(0, p.rfind('.')) + ".nfo").c_str(), &st);
           }
         }
       },
       "stat() loop"},
  };

  // An empty session: the shell's start-up and open, subtracted from every session below.
  const auto empty_script = root / "empty.sql";
  std::ofstream(empty_script) << ".output /dev/null\n";
  Sample startup;
  for (int i = 0; i < 5; ++i) startup.keep_best(shell_session(db_path, empty_script));

  std::printf("sqlite3 shell start-up %.2f ms wall, %.2f ms cpu (subtracted)\n\n",
              startup.wall * 1e3, startup.cpu * 1e3);
  std::printf("%-36s %5s %10s %10s %7s   %10s %10s\n", "query", "N", "ours cpu", "shell cpu",
              "ratio", "ours wall", "shell wall");
  for (auto& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    // Warm up, then size N so that one round takes about half a second.
    c.ours();
    const double single = std::max(measure(c.ours, 1).cpu, 1e-6);
    const int n = std::clamp(static_cast<int>(0.5 / single), 3, 2000);

    const auto script = root / "query.sql";
    {
      std::ofstream out(script);
      out << ".output /dev/null\n";
      for (int i = 0; i < n; ++i) {
        for (const auto& sql : c.sql) out << sql << ";\n";
      }
    }
    // Rounds alternate between the two, so a busy moment of the machine hits both alike.
    Sample ours, shell;
    for (int round = 0; round < 5; ++round) {
      ours.keep_best(measure(c.ours, n));
      auto session = shell_session(db_path, script);
      shell.keep_best({(session.wall - startup.wall) / n, (session.cpu - startup.cpu) / n});
    }
    std::printf("%-36s %5d %10.3f %10.3f %6.2fx   %10.3f %10.3f\n", c.name.c_str(), n,
                ours.cpu * 1e3, shell.cpu * 1e3, ours.cpu / shell.cpu, ours.wall * 1e3,
                shell.wall * 1e3);
    if (c.extra) {
      Sample extra;
      for (int round = 0; round < 5; ++round) extra.keep_best(measure(c.extra, n));
      std::printf("%-36s %5s %10s %10.3f %6.2fx   %10s %10.3f  (shell SQL + %s)\n", "", "", "",
                  (shell.cpu + extra.cpu) * 1e3, ours.cpu / (shell.cpu + extra.cpu), "",
                  (shell.wall + extra.wall) * 1e3, c.extra_name.c_str());
    }
  }
  return 0;
}
