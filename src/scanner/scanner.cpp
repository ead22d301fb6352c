#include "scanner/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace telvaro::scanner {
namespace {

using database::Row;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueCapacity = 128;
constexpr unsigned kMaxWorkers = 16;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_video(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kVideoExtensions[] = {".mkv",  ".mp4", ".avi", ".mov",
                                                          ".webm", ".ts",  ".m2ts"};
  return std::find(std::begin(kVideoExtensions), std::end(kVideoExtensions), ext) !=
         std::end(kVideoExtensions);
}

struct Job {
  std::string path;
  FileInfo info;
};

// The walk's hand-over to the workers; bounded so that the walk cannot run far ahead of them.
class JobQueue {
 public:
  void push(Job job) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return jobs_.size() < kQueueCapacity; });
    jobs_.push_back(std::move(job));
    not_empty_.notify_one();
  }
  // false once the queue is closed and empty.
  bool pop(Job& job) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

// Runs `fn` when the scope is left, whichever way.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

struct Entry {
  std::string name;
  int error = 0;  // errno of a failed lstat
  mode_t mode = 0;
  FileInfo info;
};

// One library folder's walk: depth first, entries of a folder in byte order of their names,
// symbolic links never followed.
class Walk {
 public:
  Walk(const core::Context& ctx, const logging::Logger& log, const std::string& cwd,
       std::unordered_set<std::string>& seen, JobQueue& queue,
       const std::function<void()>& discovered)
      : ctx_(ctx), log_(log), cwd_(cwd), seen_(seen), queue_(queue), discovered_(discovered) {}

  // Fails only when the scan was cancelled.
  core::Result<void> run(const std::string& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      unreadable(root, core::Error::from_errno(errno, "lstat", root));
      return {};
    }
    return visit(root, st.st_mode, info_of(st));
  }

  bool ok() const { return ok_; }
  std::int64_t queued() const { return queued_; }

 private:
  static FileInfo info_of(const struct stat& st) {
    return FileInfo{static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  }

  void unreadable(const std::string& path, const core::Error& error) {
    log_.warn("walk", "path", path, "error", error);
    ok_ = false;
  }

  core::Result<void> visit(const std::string& path, mode_t mode, const FileInfo& info) {
    if (auto err = ctx_.err()) return core::fail(std::move(*err));
    if (S_ISREG(mode)) {
      if (is_video(path)) queue(path, info);
      return {};
    }
    if (!S_ISDIR(mode)) return {};

    std::vector<Entry> entries;
    if (!list(path, entries)) return {};
    for (const auto& entry : entries) {
      std::string child = path == "/" ? "/" + entry.name : path + "/" + entry.name;
      if (entry.error != 0) {
        unreadable(child, core::Error::from_errno(entry.error, "lstat", child));
        continue;
      }
      TELVARO_TRY(visit(child, entry.mode, entry.info));
    }
    return {};
  }

  // The folder's entries sorted by name, each with its own facts; false when it cannot be
  // listed (already reported).
  bool list(const std::string& path, std::vector<Entry>& entries) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      unreadable(path, core::Error::from_errno(errno, "open", path));
      return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      unreadable(path, core::Error::from_errno(err, "open", path));
      return false;
    }
    Finally closer{[dir] { ::closedir(dir); }};
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) {
          unreadable(path, core::Error::from_errno(errno, "readdirent", path));
          return false;
        }
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back().name = name;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& entry : entries) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.error = errno;
      } else {
        entry.mode = st.st_mode;
        entry.info = info_of(st);
      }
    }
    return true;
  }

  void queue(const std::string& path, const FileInfo& info) {
    std::string absolute = path.front() == '/' ? path : clean_path(cwd_ + "/" + path);
    seen_.insert(absolute);
    discovered_();
    ++queued_;
    queue_.push(Job{std::move(absolute), info});
  }

  const core::Context& ctx_;
  const logging::Logger& log_;
  const std::string& cwd_;
  std::unordered_set<std::string>& seen_;
  JobQueue& queue_;
  const std::function<void()>& discovered_;
  bool ok_ = true;
  std::int64_t queued_ = 0;
};

std::string current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

}  // namespace

std::string ScanStatus::json() const {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object()
      .field("running", running)
      .field("phase", phase)
      .field("discovered", discovered)
      .field("processed", processed)
      .field("updated", updated)
      .field("errors", errors)
      .field("removed", removed)
      .field("percent", percent)
      .field("elapsed_seconds", elapsed)
      .field("eta_seconds", eta)
      .field("started_at", started_at)
      .end_object();
  return out;
}

ScanStatus compute_status(ScanStatus s, std::int64_t now) {
  if (s.started_at > 0) s.elapsed = now - s.started_at;
  const bool counting = s.phase != "discovering";
  if (s.discovered > 0 && counting) {
    s.percent = static_cast<double>(s.processed) * 100 / static_cast<double>(s.discovered);
  }
  if (s.processed > 0 && s.processed < s.discovered && counting && s.elapsed > 0) {
    double rate = static_cast<double>(s.processed) / static_cast<double>(s.elapsed);
    s.eta = static_cast<std::int64_t>(static_cast<double>(s.discovered - s.processed) / rate);
  }
  return s;
}

Scanner::Scanner(database::Database& db, const config::Config& cfg, thumbnail::Generator& thumbs,
                 logging::Logger log)
    : db_(db), cfg_(cfg.clone()), thumbs_(thumbs), log_(std::move(log)) {}

Scanner::~Scanner() = default;

ScanStatus Scanner::status() const {
  static constexpr std::string_view kPhases[] = {"", "discovering", "processing", "complete",
                                                 "cancelled"};
  ScanStatus s;
  for (;;) {
    const std::uint64_t seq = progress_.seq.load();
    if (seq % 2 == 0) {
      s.running = progress_.running.load();
      s.phase = kPhases[static_cast<std::size_t>(progress_.phase.load())];
      s.started_at = progress_.started_at.load();
      s.percent = progress_.percent.load();
      s.removed = progress_.removed.load();
      // A file is counted as updated or failed before it is counted as processed, and as
      // discovered before any worker gets it: read in this order, no count exceeds the next.
      s.updated = progress_.updated.load();
      s.errors = progress_.errors.load();
      s.processed = progress_.processed.load();
      s.discovered = progress_.discovered.load();
      if (progress_.seq.load() == seq) break;
    }
    std::this_thread::yield();
  }
  return compute_status(std::move(s), unix_now());
}

bool Scanner::cancel() {
  std::lock_guard lock(cancel_mu_);
  if (cancel_ == nullptr) return false;
  cancel_->cancel();
  return true;
}

config::Config Scanner::config() const {
  std::shared_lock lock(mu_);
  return cfg_.clone();
}

void Scanner::set_config(const config::Config& cfg) {
  std::string ffmpeg;
  {
    std::unique_lock lock(mu_);
    cfg_ = cfg.clone();
    ffmpeg = cfg_.ffmpeg_path;
  }
  thumbs_.set_binary(std::move(ffmpeg));
}

void Scanner::set_binaries(const std::string& ffmpeg_path, const std::string& ffprobe_path) {
  {
    std::unique_lock lock(mu_);
    cfg_.ffmpeg_path = ffmpeg_path;
    cfg_.ffprobe_path = ffprobe_path;
  }
  thumbs_.set_binary(ffmpeg_path);
}

core::Result<void> Scanner::run(const core::Context& ctx) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return core::fail("scan already running");

  core::CancelSource source(ctx);
  const core::Context child = source.context();
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = &source;
  }
  Finally end{[&] {
    // "cancelled" only when the scan was stopped from outside; the signal is fired below
    // merely to release what the scan was given.
    const bool cancelled = child.cancelled();
    change_progress([&](Progress& p) {
      p.running = false;
      if (cancelled) {
        p.phase = Phase::cancelled;
      } else {
        p.phase = Phase::complete;
        p.percent = 100.0;
      }
    });
    source.cancel();
    {
      std::lock_guard lock(cancel_mu_);
      cancel_ = nullptr;
    }
    running_.store(false);
  }};

  const config::Config cfg = config();
  const std::int64_t started = unix_now();
  change_progress([&](Progress& p) {
    p.running = true;
    p.phase = Phase::discovering;
    for (auto* count : {&p.discovered, &p.processed, &p.updated, &p.errors, &p.removed}) {
      *count = 0;
    }
    p.percent = 0;
    p.started_at = started;
  });
  return scan(child, cfg);
}

core::Result<void> Scanner::scan(const core::Context& ctx, const config::Config& cfg) {
  if (cfg.libraries.empty()) {
    log_.info("scan skipped: no library configured", {});
    return {};
  }
  const auto start = Clock::now();

  std::unordered_set<std::string> seen;
  std::set<std::string> successful;
  // Folders walked without failure that gave no video file, by absolute path → as configured.
  std::map<std::string, std::string> empty_roots;
  JobQueue queue;
  std::atomic<std::int64_t> updated{0};

  unsigned workers_wanted = cfg.scan_workers >= 1 ? static_cast<unsigned>(cfg.scan_workers)
                                                  : std::thread::hardware_concurrency();
  workers_wanted = std::clamp(workers_wanted, 1u, kMaxWorkers);
  std::vector<std::thread> workers;
  // The workers are always joined, whichever way the walk ends.
  bool joined = false;
  auto finish = [&] {
    if (joined) return;
    joined = true;
    queue.close();
    for (auto& worker : workers) worker.join();
  };
  Finally join_workers{finish};
  for (unsigned i = 0; i < workers_wanted; ++i) {
    workers.emplace_back([&] {
      Job job;
      while (queue.pop(job)) {
        ProcessResult result = process(ctx, job.path, job.info);
        if (result.error) {
          log_.error("scan file", "path", job.path, "error", *result.error);
        } else if (result.stored) {
          updated.fetch_add(1);
        }
        if (result.error) {
          progress_.errors.fetch_add(1);
        } else if (result.stored) {
          progress_.updated.fetch_add(1);
        }
        progress_.processed.fetch_add(1);
      }
    });
  }

  const std::string cwd = current_dir();
  const std::function<void()> discovered = [this] { progress_.discovered.fetch_add(1); };
  for (const auto& library : cfg.libraries) {
    const std::string root = clean_path(library);
    Walk walk(ctx, log_, cwd, seen, queue, discovered);
    auto walked = walk.run(root);
    bool ok = walk.ok();
    if (!walked) {
      log_.error("scan library", "path", root, "error", walked.error());
      ok = false;
    }
    if (!ok) continue;
    std::string absolute = root;
    if (root.front() != '/') {
      if (cwd.empty()) continue;
      absolute = clean_path(cwd + "/" + root);
    }
    successful.insert(absolute);
    if (walk.queued() == 0) empty_roots.emplace(absolute, root);
  }

  change_progress([](Progress& p) { p.phase = Phase::processing; });
  finish();

  if (auto err = ctx.err()) return core::fail(std::move(*err));

  // Rows of files that were not seen. Collected first and deleted afterwards: the connection
  // is held while rows are read, so no other statement may run inside the loop.
  struct Stale {
    std::int64_t id;
    std::string path;
    std::string thumb;
  };
  std::vector<Stale> unseen;
  std::set<std::string> holding;  // empty roots that still have rows in the catalogue
  auto listed = db_.query(ctx, "SELECT id,path,thumbnail FROM videos", {}, [&](const Row& row) {
    std::string_view path = row.text_view(1);
    for (const auto& [absolute, configured] : empty_roots) {
      if (!holding.contains(absolute) && belongs_to_successful_root(path, {absolute})) {
        holding.insert(absolute);
      }
    }
    if (!seen.contains(std::string(path))) {
      unseen.push_back(Stale{row.int64(0), std::string(path), row.text(2)});
    }
  });
  if (!listed) return core::fail(listed.error());

  // A library folder that gives no file at all while the catalogue holds rows under it is
  // most likely a drive that is not mounted: its rows must survive until it is back.
  for (const auto& absolute : holding) {
    log_.warn("walk", "path", empty_roots.at(absolute), "error",
              "library folder is empty while the catalogue holds videos from it");
    successful.erase(absolute);
  }

  std::vector<Stale> stale;
  for (auto& row : unseen) {
    if (belongs_to_successful_root(row.path, successful) &&
        !belongs_to_successful_root(row.path, holding)) {
      stale.push_back(std::move(row));
    }
  }
  for (const auto& row : stale) {
    auto deleted = db_.execute(ctx, "DELETE FROM videos WHERE id=?", {row.id});
    // The images go with the row only: a row that is still there keeps pointing at them.
    if (!deleted) continue;
    if (!row.thumb.empty()) ::unlink(row.thumb.c_str());
    // Further images would otherwise be taken for those of a new video given the same id.
    for (std::int32_t n = 2; n <= thumbs_.count(); ++n) ::unlink(thumbs_.path(row.id, n).c_str());
  }
  const auto removed = static_cast<std::int64_t>(stale.size());
  change_progress([&](Progress& p) { p.removed = removed; });

  log_.info("scan complete", "files", static_cast<std::int64_t>(seen.size()), "updated",
            updated.load(), "removed", removed, "elapsed", Clock::now() - start);
  return {};
}

core::Result<void> Scanner::force_rescan(const core::Context& ctx, bool delete_thumbnails) {
  if (running_.load()) return core::fail("scan already running");
  if (delete_thumbnails) {
    std::vector<std::string> images;
    TELVARO_TRY(db_.query(ctx, "SELECT thumbnail FROM videos WHERE thumbnail<>''", {},
                          [&](const Row& row) { images.push_back(row.text(0)); }));
    for (const auto& image : images) ::unlink(image.c_str());
  }
  TELVARO_TRY(db_.execute(ctx, "UPDATE videos SET modified_at=0"));
  return {};
}

core::Result<std::string> Scanner::regenerate_thumbnail(const core::Context& ctx, std::int64_t id,
                                                        const std::string& path, double duration) {
  auto image = TELVARO_TRY(thumbs_.regenerate(ctx, id, path, duration));
  TELVARO_TRY(db_.execute(ctx, "UPDATE videos SET thumbnail=? WHERE id=?", {image, id}));
  return image;
}

}  // namespace telvaro::scanner
