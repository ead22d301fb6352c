#include "scanner/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/duration.hpp"
#include "core/fd.hpp"
#include "core/finally.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "library/scan_rows.hpp"
#include "scanner/known.hpp"
#include "scanner/moves.hpp"
#include "tracks/tracks.hpp"

namespace telvaro::scanner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueCapacity = 128;
constexpr unsigned kMaxWorkers = 16;
// Workers without a configured count: more would hold more memory in tools for no speed.
constexpr unsigned kDefaultMaxWorkers = 4;
// Parsed names rewritten per transaction.
constexpr std::size_t kFixBatch = 500;
// Rows of vanished files deleted per transaction.
constexpr std::size_t kDeleteBatch = 500;

struct Job {
  std::string path;
  FileInfo info;
  // The row was moved here from the file's old path: the file counts as updated once processed.
  bool moved = false;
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

using core::Finally;

// Whether `path` is `root` or lies below it, both taken lexically.
bool within(const std::string& root, const std::string& path) {
  if ((root.front() == '/') != (path.front() == '/')) return false;  // no common base
  if (root == path || root == "/") return true;
  if (root == ".") return path != ".." && !path.starts_with("../");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

bool is_video(std::string_view path) {
  const std::string ext = core::lower_extension(path);
  static constexpr std::string_view kVideoExtensions[] = {".mkv",  ".mp4", ".avi", ".mov",
                                                          ".webm", ".ts",  ".m2ts"};
  return std::find(std::begin(kVideoExtensions), std::end(kVideoExtensions), ext) !=
         std::end(kVideoExtensions);
}

bool belongs_to_successful_root(std::string_view path, const std::set<std::string>& roots) {
  std::string clean = core::clean_path(path);
  for (const auto& root : roots) {
    if (within(core::clean_path(root), clean)) return true;
  }
  return false;
}

namespace {

// Calls `fn` with each folder above `path` (taken lexically), from the innermost out, until it
// returns true.
template <class F>
void each_folder_above(std::string_view path, F&& fn) {
  std::string_view folder = path;
  while (!folder.empty() && folder != "/") {
    const auto slash = folder.rfind('/');
    if (slash == std::string_view::npos) return;
    folder = folder.substr(0, slash == 0 ? 1 : slash);
    if (fn(folder)) return;
  }
}

// What one scan learns about the library folders: every video file the walks found, the
// library folders walked completely (only rows below those can have vanished), and the drives.
// A folder whose device differs from its parent's is a mount point of its own; one that held
// videos is remembered in the catalogue. A row below a remembered mount point under which this
// scan found no video at all (the folder is gone, empty, or holds only stray files such as
// lost+found) lies on a drive that is not connected: it waits, marked as unavailable, for the
// drive's return. A folder that never was a mount point and is gone or emptied has lost its
// files; so has a mount point the scan finds with some of its videos.
class Roots {
 public:
  enum class Fate {
    seen,      // the walk found the file
    waiting,   // on a drive that is not connected
    vanished,  // not found in a folder walked completely
    kept,      // not found, but below no folder walked completely: nothing can be told
  };

  // A configured library folder, by absolute path.
  void library(const std::string& absolute) { libraries_.insert(absolute); }
  // A video file the walk hands to the workers, by absolute path.
  void saw(const std::string& path) { seen_.insert(path); }
  // A library folder walked without failure, by absolute path.
  void walked(const std::string& absolute) { walked_.insert(absolute); }
  // A mount point the walk found videos below, by absolute path.
  void mount_point(const std::string& absolute) { found_mounts_.insert(absolute); }
  // A folder without any entry, or a library folder without videos, by absolute path: noted
  // only by the first scan of a catalogue from a release that kept the rows of such folders
  // (most likely unplugged drives), which takes them for mount points.
  void empty_folder(const std::string& absolute) { inherited_.insert(absolute); }
  std::int64_t files() const { return static_cast<std::int64_t>(seen_.size()); }

  // Once the walks are over: the mount points the catalogue remembers. Those inside a library
  // folder decide the fate of the rows below them: connected when a video was seen below.
  void remember(std::vector<std::string> remembered) {
    remembered_.insert(remembered.begin(), remembered.end());
    for (const auto* paths : {&remembered_, &inherited_}) {
      for (const auto& path : *paths) {
        if (belongs_to_successful_root(path, libraries_)) mounts_.emplace(path, false);
      }
    }
    for (const auto& path : found_mounts_) mounts_.insert_or_assign(path, true);
    if (mounts_.empty()) return;
    for (const auto& file : seen_) {
      each_folder_above(file, [&](std::string_view folder) {
        if (auto it = mounts_.find(folder); it != mounts_.end()) it->second = true;
        return false;
      });
    }
  }

  Fate fate(std::string_view path) const {
    if (seen_.contains(std::string(path))) return Fate::seen;
    if (const auto* mount = innermost_mount(path); mount != nullptr && !mount->second) {
      return Fate::waiting;
    }
    if (belongs_to_successful_root(path, walked_)) return Fate::vanished;
    return Fate::kept;
  }
  // The mount point the row of `path` waits for (its fate is `waiting`).
  std::string_view waits_for(std::string_view path) const { return innermost_mount(path)->first; }

  // The catalogue's memory of mount points after this scan, given whether a row remains below
  // each: the mount points found now are added, those without rows are forgotten.
  struct MountChanges {
    std::vector<std::string> add, forget;
  };
  MountChanges mount_changes(const std::function<bool(std::string_view)>& holds_rows) const {
    MountChanges changes;
    for (const auto* paths : {&found_mounts_, &inherited_}) {
      for (const auto& path : *paths) {
        if (!remembered_.contains(path) && holds_rows(path)) changes.add.push_back(path);
      }
    }
    for (const auto& path : remembered_) {
      if (!holds_rows(path)) changes.forget.push_back(path);
    }
    return changes;
  }
  // Every mount point remembered or found, for the caller to note which hold rows.
  std::set<std::string, std::less<>> all_mounts() const {
    std::set<std::string, std::less<>> out(remembered_.begin(), remembered_.end());
    out.insert(found_mounts_.begin(), found_mounts_.end());
    out.insert(inherited_.begin(), inherited_.end());
    return out;
  }

 private:
  const std::pair<const std::string, bool>* innermost_mount(std::string_view path) const {
    const std::pair<const std::string, bool>* found = nullptr;
    if (mounts_.empty()) return found;
    each_folder_above(path, [&](std::string_view folder) {
      auto it = mounts_.find(folder);
      if (it != mounts_.end()) found = &*it;
      return found != nullptr;
    });
    return found;
  }

  std::unordered_set<std::string> seen_;
  std::set<std::string> libraries_, walked_, found_mounts_, remembered_, inherited_;
  // The remembered and found mount points inside a library folder: whether a video was seen
  // below each.
  std::map<std::string, bool, std::less<>> mounts_;
};

struct Entry {
  std::string name;
  int error = 0;  // errno of a failed lstat
  mode_t mode = 0;
  std::uint64_t device = 0;
  FileInfo info;
};

// What lstat tells of a folder's device.
std::uint64_t own_device(const std::string&, std::uint64_t device) {
  return device;
}

// One library folder's walk: depth first, entries of a folder in byte order of their names,
// symbolic links never followed.
class Walk {
 public:
  // `empty_folders`: the walk notes the folders without any entry (see Roots::empty_folder).
  Walk(const core::Context& ctx, const logging::Logger& log, const std::string& cwd, Roots& roots,
       const DeviceOf& device_of, bool empty_folders, const std::function<void(Job)>& hand_over,
       const std::function<void()>& discovered)
      : ctx_(ctx),
        log_(log),
        cwd_(cwd),
        roots_(roots),
        device_of_(device_of),
        empty_folders_(empty_folders),
        hand_over_(hand_over),
        discovered_(discovered) {}

  // Fails only when the scan was cancelled.
  core::Result<void> run(const std::string& root) {
    root_ = absolute(root);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      unreadable(root, core::Error::from_errno(errno, "lstat", root));
      return {};
    }
    // A library folder can be a mount point itself: its parent's device tells.
    const std::string folder = absolute(root);
    const std::uint64_t device = device_of_(folder, st.st_dev);
    std::uint64_t parent_device = device;
    const std::string parent = core::clean_path(folder + "/..");
    if (struct stat up{}; parent != folder && ::lstat(parent.c_str(), &up) == 0) {
      parent_device = device_of_(parent, up.st_dev);
    }
    return visit(root, st.st_mode, info_of(st), device, parent_device);
  }

  bool ok() const { return ok_; }
  std::int64_t queued() const { return queued_; }
  std::vector<library::WalkFailure>& failures() { return failures_; }

 private:
  static FileInfo info_of(const struct stat& st) {
    return FileInfo{static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  }

  void unreadable(const std::string& path, const core::Error& error) {
    log_.warn("walk", "path", path, "error", error);
    failures_.push_back(library::WalkFailure{absolute(path), error.message()});
    ok_ = false;
  }

  core::Result<void> visit(const std::string& path, mode_t mode, const FileInfo& info,
                           std::uint64_t device, std::uint64_t parent_device) {
    if (auto err = ctx_.err()) return core::fail(std::move(*err));
    if (S_ISREG(mode)) {
      if (is_video(path)) queue(path, info);
      return {};
    }
    if (!S_ISDIR(mode)) return {};

    // A mount point notes whether a video is found below it.
    const bool mount = device != parent_device;
    if (mount) mounts_.push_back(Mount{absolute(path)});
    Finally leave{[&] {
      if (!mount) return;
      if (mounts_.back().videos) roots_.mount_point(mounts_.back().path);
      mounts_.pop_back();
    }};
    std::vector<Entry> entries;
    if (!list(path, entries)) return {};
    if (entries.empty() && empty_folders_) roots_.empty_folder(absolute(path));
    for (const auto& entry : entries) {
      std::string child = path == "/" ? "/" + entry.name : path + "/" + entry.name;
      if (entry.error != 0) {
        unreadable(child, core::Error::from_errno(entry.error, "lstat", child));
        continue;
      }
      const std::uint64_t child_device =
          S_ISDIR(entry.mode) ? device_of_(absolute(child), entry.device) : device;
      TELVARO_TRY(visit(child, entry.mode, entry.info, child_device, device));
    }
    return {};
  }

  // The folder's entries sorted by name, each with its own facts; false when it cannot be
  // listed (already reported).
  bool list(const std::string& path, std::vector<Entry>& entries) {
    core::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      unreadable(path, core::Error::from_errno(errno, "open", path));
      return false;
    }
    auto dir = core::Dir::adopt(std::move(fd), path);
    if (!dir) {
      unreadable(path, dir.error());
      return false;
    }
    for (;;) {
      auto d = dir->next();
      if (!d) {
        unreadable(path, d.error());
        return false;
      }
      if (*d == nullptr) break;
      entries.emplace_back().name = (*d)->d_name;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& entry : entries) {
      struct stat st {};
      if (::fstatat(dir->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.error = errno;
      } else {
        entry.mode = st.st_mode;
        entry.device = st.st_dev;
        entry.info = info_of(st);
      }
    }
    return true;
  }

  std::string absolute(const std::string& path) const {
    return path.front() == '/' ? path : core::clean_path(cwd_ + "/" + path);
  }

  void queue(const std::string& path, const FileInfo& info) {
    std::string file = absolute(path);
    roots_.saw(file);
    for (auto& mount : mounts_) mount.videos = true;
    discovered_();
    ++queued_;
    FileInfo located = info;
    if (file.size() > root_.size() && file.starts_with(root_) &&
        (root_.back() == '/' || file[root_.size()] == '/')) {
      located.below_root = root_.back() == '/' ? root_.size() : root_.size() + 1;
    }
    hand_over_(Job{std::move(file), located});
  }

  // A mount point the walk is below.
  struct Mount {
    std::string path;  // absolute
    bool videos = false;
  };

  const core::Context& ctx_;
  const logging::Logger& log_;
  const std::string& cwd_;
  std::string root_;  // the library folder being walked, absolute
  Roots& roots_;
  const DeviceOf& device_of_;
  const bool empty_folders_;
  const std::function<void(Job)>& hand_over_;
  const std::function<void()>& discovered_;
  std::vector<Mount> mounts_;
  bool ok_ = true;
  std::int64_t queued_ = 0;
  std::vector<library::WalkFailure> failures_;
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

// The worker threads of the process step: each takes files from the queue until it is closed
// and empty. They are always joined, whichever way the scan ends.
class Workers {
 public:
  Workers(unsigned count, JobQueue& queue, std::function<void(const Job&)> step)
      : queue_(queue), step_(std::move(step)) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        Job job;
        while (queue_.pop(job)) step_(job);
      });
    }
  }
  ~Workers() { finish(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Closes the queue and waits until every file in it is done.
  void finish() {
    queue_.close();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  JobQueue& queue_;
  std::function<void(const Job&)> step_;
  std::vector<std::thread> threads_;
};

// The discover step: walks every library folder, queueing its video files, and records in
// `roots` which folders were walked completely and which mount points held videos, and in
// `failures` what could not be read; gives the folders walked completely as configured
// (cleaned). With `empty_folders`, it also notes the folders without any entry and the library
// folders without videos (see Roots::empty_folder).
std::vector<std::string> discover(const core::Context& ctx,
                                  const std::vector<std::string>& libraries,
                                  const logging::Logger& log, const DeviceOf& device_of,
                                  bool empty_folders, Roots& roots,
                                  const std::function<void(Job)>& hand_over,
                                  const std::function<void()>& discovered,
                                  std::vector<library::WalkFailure>& failures) {
  std::vector<std::string> complete;
  const std::string cwd = current_dir();
  for (const auto& library : libraries) {
    const std::string root = core::clean_path(library);
    std::string absolute = root;
    if (root.front() != '/') absolute = cwd.empty() ? "" : core::clean_path(cwd + "/" + root);
    if (!absolute.empty()) roots.library(absolute);
    Walk walk(ctx, log, cwd, roots, device_of, empty_folders, hand_over, discovered);
    auto walked = walk.run(root);
    bool ok = walk.ok();
    for (auto& failure : walk.failures()) failures.push_back(std::move(failure));
    if (!walked) {
      log.error("scan library", "path", root, "error", walked.error());
      ok = false;
    }
    if (!ok || absolute.empty()) continue;
    roots.walked(absolute);
    if (empty_folders && walk.queued() == 0) roots.empty_folder(absolute);
    complete.push_back(root);
  }
  return complete;
}

// The rows whose files were not found where they should be, as the catalogue held them when
// the scan started: those vanished from folders walked completely and those waiting for a drive
// (a move found for one of those wins over the wait).
std::vector<GoneRow> gone_rows(const Known& known, const Roots& roots) {
  std::vector<GoneRow> out;
  for (const auto& [path, video] : known.videos) {
    const Roots::Fate fate = roots.fate(path);
    if (fate == Roots::Fate::vanished || fate == Roots::Fate::waiting) {
      out.push_back(GoneRow{video.id, path, video.size});
    }
  }
  return out;
}

// Moves the rows of vanished files to the new files that are the same files; gives the moves.
std::vector<Move> find_moves(const core::Context& ctx, database::Database& db,
                             const logging::Logger& log, const Known& known, const Roots& roots,
                             const std::vector<Job>& fresh) {
  const std::vector<GoneRow> gone = gone_rows(known, roots);
  if (gone.empty()) return {};
  // Each path once, also when overlapping library folders found it twice.
  std::vector<NewFile> files;
  std::unordered_set<std::string_view> listed;
  for (const auto& job : fresh) {
    if (listed.insert(job.path).second) files.push_back(NewFile{job.path, job.info});
  }
  return store_moves(ctx, db, log, match_moves(ctx, db, files, gone));
}

// Deletes the preview images and the cached subtitle tracks of a row that is gone.
void remove_images(const thumbnail::Generator& thumbs, std::int64_t id, const std::string& first) {
  if (!first.empty()) ::unlink(first.c_str());
  // Further images would otherwise be taken for those of a new video given the same id.
  for (std::int32_t n = 2; n <= thumbs.count(); ++n) ::unlink(thumbs.path(id, n).c_str());
  tracks::remove_cached(tracks::cache_dir(thumbs.dir()), id);
  seekpreview::remove(seekpreview::folder(thumbs.dir()), id);
}

// Writes the marks of the rows whose drive is not connected, or is again, in transactions of a
// bounded size; a failure is logged and left for the next scan.
void mark_rows(const core::Context& ctx, database::Database& db, const logging::Logger& log,
               const std::vector<std::int64_t>& ids, bool unavailable) {
  for (std::size_t first = 0; first < ids.size(); first += kDeleteBatch) {
    const std::size_t last = std::min(ids.size(), first + kDeleteBatch);
    const std::span<const std::int64_t> batch(ids.data() + first, last - first);
    if (auto marked = library::mark_unavailable(ctx, db, batch, unavailable); !marked) {
      if (ctx.cancelled()) return;
      log.error(unavailable ? "mark videos unavailable" : "mark videos available", "rows",
                static_cast<std::int64_t>(batch.size()), "error", marked.error());
    }
  }
}

// The remove-vanished step: deletes the rows (and preview images) of files that were not seen
// in folders walked completely, marks the rows waiting for a drive as unavailable and those
// seen again as available, and updates the catalogue's memory of mount points (`remembered`
// tells whether that was stored); gives how many rows are gone. A row the catalogue refused to
// delete is logged and keeps its images.
core::Result<std::int64_t> remove_vanished(const core::Context& ctx, database::Database& db,
                                           const thumbnail::Generator& thumbs,
                                           const logging::Logger& log, const Roots& roots,
                                           bool& remembered) {
  // Rows of files that were not seen, read on a read-only connection; deleted afterwards.
  struct Stale {
    std::int64_t id;
    std::string path;
    std::string thumb;
  };
  std::vector<Stale> vanished;
  std::vector<std::int64_t> waiting, back;
  std::map<std::string_view, std::int64_t> waiting_for;  // mount point → rows waiting for it
  // Whether a row that stays lies below each mount point.
  const std::set<std::string, std::less<>> mounts = roots.all_mounts();
  std::set<std::string_view> holding;
  TELVARO_TRY(library::each_scan_row(ctx, db, [&](library::ScanRow&& row) {
    const Roots::Fate fate = roots.fate(row.path);
    if (fate == Roots::Fate::vanished) {
      vanished.push_back(Stale{row.id, std::move(row.path), std::move(row.thumbnail)});
      return;
    }
    if (fate == Roots::Fate::waiting) {
      ++waiting_for[roots.waits_for(row.path)];
      if (!row.unavailable) waiting.push_back(row.id);
    } else if (fate == Roots::Fate::seen && row.unavailable) {
      back.push_back(row.id);
    }
    if (!mounts.empty()) {
      each_folder_above(row.path, [&](std::string_view folder) {
        if (auto it = mounts.find(folder); it != mounts.end()) holding.insert(*it);
        return false;
      });
    }
  }));
  for (const auto& [mount, rows] : waiting_for) {
    log.warn("drive not connected", "path", mount, "videos", rows);
  }
  mark_rows(ctx, db, log, waiting, true);
  mark_rows(ctx, db, log, back, false);
  const auto changes =
      roots.mount_changes([&](std::string_view mount) { return holding.contains(mount); });
  auto changed = library::change_mount_points(ctx, db, changes.add, changes.forget);
  remembered = changed.has_value();
  if (!changed && !ctx.cancelled()) log.warn("remember mount points", "error", changed.error());

  std::int64_t removed = 0;
  // Deleted in transactions of a bounded size, so that other writers wait only briefly.
  for (std::size_t first = 0; first < vanished.size(); first += kDeleteBatch) {
    const std::size_t last = std::min(vanished.size(), first + kDeleteBatch);
    std::vector<std::int64_t> ids;
    std::unordered_map<std::int64_t, const Stale*> by_id;
    for (std::size_t i = first; i < last; ++i) {
      ids.push_back(vanished[i].id);
      by_id.emplace(vanished[i].id, &vanished[i]);
    }
    auto removal = library::remove_rows(ctx, db, ids);
    if (!removal) {
      if (auto err = ctx.err()) return core::fail(std::move(*err));
      log.error("remove vanished", "rows", static_cast<std::int64_t>(ids.size()), "error",
                removal.error());
      continue;
    }
    for (const auto& [id, error] : removal->refused) {
      log.error("remove vanished", "path", by_id.at(id)->path, "error", error);
    }
    // The images go with the row only: a row that is still there keeps pointing at them.
    for (std::int64_t id : removal->removed) remove_images(thumbs, id, by_id.at(id)->thumb);
    removed += static_cast<std::int64_t>(removal->removed.size());
  }
  // A failed file that has vanished the same way leaves the problems list with it.
  auto forgotten = library::remove_gone_failures(
      ctx, db, [&](std::string_view path) { return roots.fate(path) == Roots::Fate::vanished; });
  if (!forgotten) log.warn("remove failures of vanished files", "error", forgotten.error());
  return removed;
}

}  // namespace

unsigned worker_count(std::int32_t configured) {
  if (configured >= 1) return std::min(static_cast<unsigned>(configured), kMaxWorkers);
  // The processors this process may run on (taskset, a container's cpuset), which may be fewer
  // than the machine has.
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kDefaultMaxWorkers);
}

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
      .field("unreadable", unreadable)
      .field("thumbnails_total", thumbnails_total)
      .field("thumbnails_done", thumbnails_done)
      .field("thumbnails_eta_seconds", thumbnails_eta)
      .field("seek_previews_total", seek_previews_total)
      .field("seek_previews_done", seek_previews_done)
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
  const std::int64_t making = now - s.thumbnails_started_at;
  if (s.phase == "thumbnails" && s.thumbnails_done > 0 && s.thumbnails_done < s.thumbnails_total &&
      s.thumbnails_started_at > 0 && making > 0) {
    const double rate = static_cast<double>(s.thumbnails_done) / static_cast<double>(making);
    s.thumbnails_eta = static_cast<std::int64_t>(
        static_cast<double>(s.thumbnails_total - s.thumbnails_done) / rate);
  }
  return s;
}

Scanner::Scanner(database::Database& db, const config::Config& cfg, thumbnail::Generator& thumbs,
                 logging::Logger log)
    : db_(db), cfg_(cfg.clone()), thumbs_(thumbs), log_(std::move(log)), media_(log_) {
  thumbs_.set_time_limit(cfg.thumbnail_timeout);
}

Scanner::~Scanner() = default;

ScanStatus Scanner::status() const {
  static constexpr std::string_view kPhases[] = {
      "", "discovering", "processing", "thumbnails", "complete", "cancelled", "seek_previews"};
  ScanStatus s;
  for (;;) {
    const std::uint64_t seq = progress_.seq.load();
    if (seq % 2 == 0) {
      s.running = progress_.running.load();
      s.phase = kPhases[static_cast<std::size_t>(progress_.phase.load())];
      s.started_at = progress_.started_at.load();
      s.percent = progress_.percent.load();
      s.removed = progress_.removed.load();
      s.unreadable = progress_.unreadable.load();
      // A file is counted as discovered before any worker gets it, and as processed before it
      // is counted as updated or failed: each count is read before the one that bounds it, so
      // no count read exceeds the next.
      s.updated = progress_.updated.load();
      s.errors = progress_.errors.load();
      s.processed = progress_.processed.load();
      s.discovered = progress_.discovered.load();
      s.thumbnails_started_at = progress_.thumbnails_started_at.load();
      s.thumbnails_done = progress_.thumbnails_done.load();
      s.thumbnails_total = progress_.thumbnails_total.load();
      s.seek_previews_done = progress_.seek_previews_done.load();
      s.seek_previews_total = progress_.seek_previews_total.load();
      if (progress_.seq.load() == seq) break;
    }
    std::this_thread::yield();
  }
  return compute_status(std::move(s), core::unix_now());
}

bool Scanner::cancel() {
  std::lock_guard lock(cancel_mu_);
  if (cancel_ == nullptr) return false;
  cancel_->cancel();
  return true;
}

core::Result<std::vector<std::string>> Scanner::unwalked_libraries(const core::Context& ctx) const {
  const std::vector<std::string> walked = TELVARO_TRY(library::walked_libraries(ctx, db_));
  std::vector<std::string> out;
  for (const auto& library : config().libraries) {
    std::string folder = core::clean_path(library);
    if (std::find(walked.begin(), walked.end(), folder) == walked.end()) {
      out.push_back(std::move(folder));
    }
  }
  return out;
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
  if (auto* seek = seek_.load()) {
    seek->set_binary(ffmpeg);
    seek->set_time_limit(cfg.thumbnail_timeout);
  }
  thumbs_.set_binary(std::move(ffmpeg));
  thumbs_.set_time_limit(cfg.thumbnail_timeout);
}

void Scanner::set_binaries(const std::string& ffmpeg_path, const std::string& ffprobe_path) {
  {
    std::unique_lock lock(mu_);
    cfg_.ffmpeg_path = ffmpeg_path;
    cfg_.ffprobe_path = ffprobe_path;
  }
  thumbs_.set_binary(ffmpeg_path);
  if (auto* seek = seek_.load()) seek->set_binary(ffmpeg_path);
}

void Scanner::set_nfo_decoder(NfoDecoder decoder) {
  std::unique_lock lock(mu_);
  nfo_decoder_ = std::move(decoder);
}

core::Result<void> Scanner::run(const core::Context& ctx, const std::function<void()>& begun) {
  return start(ctx, begun, false, [this](const core::Context& child, const config::Config& cfg) {
    return scan(child, cfg);
  });
}

core::Result<void> Scanner::make_missing_previews(const core::Context& ctx) {
  if (running_.load()) return core::fail("scan already running", core::ErrorKind::busy);
  const config::Config cfg = config();
  auto rows = TELVARO_TRY(library::rows_without_previews(ctx, db_));
  // Only files of the library folders as configured now, and none whose images failed within
  // the last hours while it stayed as it is.
  const std::set<std::string> libraries = absolute_libraries(cfg);
  std::unordered_map<std::string, library::ScanFailure> failures;
  TELVARO_TRY(library::each_scan_failure(ctx, db_, [&](library::ScanFailure&& f) {
    std::string path = f.path;
    failures.insert_or_assign(std::move(path), std::move(f));
  }));
  const std::int64_t now = core::unix_now();
  std::erase_if(rows, [&](const library::ScanRow& row) {
    if (!belongs_to_successful_root(row.path, libraries)) return true;
    const auto failed = failures.find(row.path);
    return failed != failures.end() && failed->second.size == row.size &&
           failed->second.modified_at == row.modified_at &&
           now - failed->second.failed_at < kFailureMemorySeconds;
  });
  if (rows.empty()) return {};
  return start(ctx, {}, true,
               [this, &rows](const core::Context& child, const config::Config& copy) {
                 return previews_pass(child, copy, std::move(rows));
               });
}

std::set<std::string> Scanner::absolute_libraries(const config::Config& cfg) {
  std::set<std::string> libraries;
  const std::string cwd = current_dir();
  for (const auto& library : cfg.libraries) {
    const std::string root = core::clean_path(library);
    if (root.front() == '/') {
      libraries.insert(root);
    } else if (!cwd.empty()) {
      libraries.insert(core::clean_path(cwd + "/" + root));
    }
  }
  return libraries;
}

core::Result<void> Scanner::start(const core::Context& ctx, const std::function<void()>& begun,
                                  bool previews_only, const Body& body, Phase first) {
  using namespace std::chrono_literals;
  for (bool idle = false; !running_.compare_exchange_strong(idle, true); idle = false) {
    if (previews_only) return core::fail("scan already running", core::ErrorKind::busy);
    {
      std::lock_guard lock(cancel_mu_);
      // A scan that is starting or ending has no signal yet or any more: looked at again below.
      if (cancel_ != nullptr) {
        if (!yields_.load()) return core::fail("scan already running", core::ErrorKind::busy);
        // The pass of the missing previews gives way; this scan's second phase does its work.
        cancel_->cancel();
      }
    }
    std::unique_lock lock(idle_mu_);
    idle_.wait_for(lock, 20ms, [this] { return !running_.load(); });
    if (auto err = ctx.err()) return core::fail(std::move(*err));
  }

  core::CancelSource source(ctx);
  const core::Context child = source.context();
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = &source;
    yields_.store(previews_only);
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
      yields_.store(false);
    }
    running_.store(false);
    {
      std::lock_guard lock(idle_mu_);
      scans_ended_.fetch_add(1);
    }
    idle_.notify_all();
  }};

  const config::Config cfg = config();
  const std::int64_t started = core::unix_now();
  change_progress([&](Progress& p) {
    p.running = true;
    p.seek_previews_total = 0;
    p.seek_previews_done = 0;
    if (first == Phase::seek_previews) {
      // The counts of the scan before stay to be read.
      p.phase = first;
      return;
    }
    p.phase = previews_only ? first : Phase::discovering;
    for (auto* count :
         {&p.discovered, &p.processed, &p.updated, &p.errors, &p.removed, &p.unreadable,
          &p.thumbnails_total, &p.thumbnails_done, &p.thumbnails_started_at}) {
      *count = 0;
    }
    p.percent = 0;
    p.started_at = started;
  });
  if (begun) begun();
  return body(child, cfg);
}

core::Result<void> Scanner::scan(const core::Context& ctx, const config::Config& cfg) {
  if (cfg.libraries.empty()) {
    log_.info("scan skipped: no library configured", {});
    // Folders that are no library folders any more leave the problems list.
    if (auto kept = library::replace_walk_failures(ctx, db_, {}, core::unix_now()); !kept) {
      log_.warn("remember unreadable folders", "error", kept.error());
    }
    return {};
  }
  const auto start = Clock::now();
  // A rebuild of the preview images asked for is done by this scan, and by the next one again
  // when this one does not complete.
  const bool remake = remake_pending_.load();
  remaking_.store(remake);
  Finally not_remaking{[this] { remaking_.store(false); }};
  // What the catalogue holds, read once: a file found unchanged costs no statement, and the
  // few parsed names a newer parser reads differently are written together.
  // Without it (the catalogue cannot be read now) every file takes the full step, which looks
  // its row up by itself.
  Known known;
  bool know = false;
  if (auto loaded = load_known(ctx, db_)) {
    known = std::move(*loaded);
    know = true;
  } else if (!ctx.cancelled()) {
    log_.warn("scan catalogue", "error", loaded.error());
  }
  // Files at paths without a row wait for the end of the walk: only then is it known which
  // rows lost their files, and a file that is one of those moved costs no probe. Only a file of
  // the size of some row can be one, so every other file goes to the workers at once.
  std::vector<Job> fresh;
  std::unordered_set<std::int64_t> row_sizes;
  for (const auto& [path, video] : known.videos) row_sizes.insert(video.size);
  std::mutex fixes_mu;
  std::vector<ParsedFix> fixes;
  Roots roots;
  bool remember_failed = false;
  // A catalogue from a release without mount points: this scan takes the folders that release
  // kept rows for for mount points.
  bool inherited = false;
  if (auto found = library::mount_points_inherited(ctx, db_)) {
    inherited = *found;
  } else if (!ctx.cancelled()) {
    log_.warn("scan mount points", "error", found.error());
    remember_failed = true;
  }
  DeviceOf device_of;
  {
    std::shared_lock lock(mu_);
    device_of = device_of_ ? device_of_ : DeviceOf(own_device);
  }
  std::vector<std::string> walked;
  std::vector<library::WalkFailure> unreadable;
  std::atomic<std::int64_t> updated{0};
  const unsigned workers_wanted = worker_count(cfg.scan_workers);
  mediatools::Programs programs;
  const auto helpers = scan_tools(cfg, programs);
  mediatools::Tools* const tools = helpers ? helpers->tools.get() : nullptr;
  // What the first phase leaves to the second.
  std::mutex pending_mu;
  std::vector<PendingPreviews> pending;
  {
    // The process step runs beside the discovery: the workers take each file as the walk
    // queues it.
    JobQueue queue;
    Workers workers(workers_wanted, queue, [&](const Job& job) {
      std::vector<ParsedFix> fix;
      // A rebuild of the previews takes every file to the file step, which knows which of them
      // the rebuild has done already.
      if (!remake && settled(known, job.path, job.info, core::unix_now(), fix)) {
        if (!fix.empty()) {
          std::vector<ParsedFix> full;
          {
            std::lock_guard lock(fixes_mu);
            fixes.push_back(std::move(fix.front()));
            if (fixes.size() >= kFixBatch) full.swap(fixes);
          }
          write_fixes(ctx, db_, log_, full);
        }
        progress_.processed.fetch_add(1);
        if (job.moved) progress_.updated.fetch_add(1);
        return;
      }
      Recorded recorded = record_file(ctx, job.path, job.info, tools);
      const FileOutcome& outcome = recorded.outcome;
      if (outcome.error) log_.error("scan file", "path", job.path, "error", *outcome.error);
      // Processed is counted before updated or failed (see status()).
      progress_.processed.fetch_add(1);
      if (outcome.error) {
        progress_.errors.fetch_add(1);
      } else if (recorded.previews) {
        // Counted once its images are made.
        recorded.previews->waiting = outcome.stored || job.moved ? 1 : 0;
        recorded.previews->stored = outcome.stored ? 1 : 0;
        std::lock_guard lock(pending_mu);
        pending.push_back(std::move(*recorded.previews));
      } else if (outcome.stored || job.moved) {
        if (outcome.stored) updated.fetch_add(1);
        progress_.updated.fetch_add(1);
      }
    });
    const std::function<void(Job)> hand_over = [&](Job job) {
      if (know && row_sizes.contains(job.info.size) && !known.videos.contains(job.path)) {
        fresh.push_back(std::move(job));
      } else {
        queue.push(std::move(job));
      }
    };
    walked = discover(
        ctx, cfg.libraries, log_, device_of, inherited, roots, hand_over,
        [this] { progress_.discovered.fetch_add(1); }, unreadable);
    progress_.unreadable.store(static_cast<std::int64_t>(unreadable.size()));
    // Without the remembered mount points, no row waits for a drive in this scan: it is not
    // removed either.
    if (auto remembered = library::mount_points(ctx, db_)) {
      roots.remember(std::move(*remembered));
    } else if (!ctx.cancelled()) {
      log_.warn("scan mount points", "error", remembered.error());
      remember_failed = true;
    }
    change_progress([](Progress& p) { p.phase = Phase::processing; });
    // New path → whether the moved row has its preview image.
    std::unordered_map<std::string, bool> moved;
    if (!fresh.empty() && !ctx.cancelled()) {
      for (const Move& move : find_moves(ctx, db_, log_, known, roots, fresh)) {
        moved.emplace(move.to, known.videos.at(move.from).has_image);
        updated.fetch_add(1);
      }
    }
    for (auto& job : fresh) {
      // A moved file is done, unless its row still lacks a preview image: the file step of an
      // unchanged file makes that.
      const auto it = moved.find(job.path);
      if (it != moved.end() && it->second) {
        progress_.processed.fetch_add(1);
        progress_.updated.fetch_add(1);
      } else {
        job.moved = it != moved.end();
        queue.push(std::move(job));
      }
    }
    workers.finish();
  }
  write_fixes(ctx, db_, log_, fixes);
  if (auto err = ctx.err()) return core::fail(std::move(*err));
  // A folder that cannot be read is a problem to show, not only a warning in the log.
  if (auto kept = library::replace_walk_failures(ctx, db_, unreadable, core::unix_now()); !kept) {
    log_.warn("remember unreadable folders", "error", kept.error());
  }

  std::int64_t removed = 0;
  if (!remember_failed) {
    bool remembered = false;
    removed = TELVARO_TRY(remove_vanished(ctx, db_, thumbs_, log_, roots, remembered));
    if (inherited && remembered) {
      if (auto learned = library::mount_points_learned(ctx, db_); !learned) {
        log_.warn("scan mount points", "error", learned.error());
      }
    }
  }
  change_progress([&](Progress& p) { p.removed = removed; });
  // Written only when it changed: a scan that finds everything as it was writes nothing.
  if (auto before = library::walked_libraries(ctx, db_); !before || *before != walked) {
    if (auto remembered = library::remember_walked_libraries(ctx, db_, walked); !remembered) {
      log_.warn("remember scanned folders", "error", remembered.error());
    }
  }

  // The second phase: every video is in the catalogue now; its missing images follow, in the
  // order the library shows the videos. A file queued twice (overlapping library folders) gets
  // them once.
  std::sort(pending.begin(), pending.end(),
            [](const PendingPreviews& a, const PendingPreviews& b) { return a.id < b.id; });
  std::vector<PendingPreviews> previews;
  for (auto& p : pending) {
    if (!previews.empty() && previews.back().id == p.id) {
      PendingPreviews& first = previews.back();
      first.waiting += p.waiting;
      first.stored += p.stored;
      first.refresh = first.refresh || p.refresh;
      first.added_at = std::min(first.added_at, p.added_at);  // the row keeps the first one
    } else {
      previews.push_back(std::move(p));
    }
  }
  pending = {};
  std::stable_sort(
      previews.begin(), previews.end(),
      [](const PendingPreviews& a, const PendingPreviews& b) { return a.added_at > b.added_at; });
  make_all_previews(ctx, previews, workers_wanted, updated, tools);
  if (auto err = ctx.err()) return core::fail(std::move(*err));
  if (remake) {
    remake_pending_.store(false);
    std::lock_guard lock(remade_mu_);
    remade_.clear();
  }

  log_.info("scan complete", "files", roots.files(), "updated", updated.load(), "removed", removed,
            "elapsed", Clock::now() - start);
  return {};
}

void Scanner::make_all_previews(const core::Context& ctx, std::vector<PendingPreviews>& pending,
                                unsigned workers, std::atomic<std::int64_t>& stored,
                                mediatools::Tools* tools) {
  if (pending.empty()) return;
  const std::int64_t begun = core::unix_now();
  change_progress([&](Progress& p) {
    p.phase = Phase::thumbnails;
    p.thumbnails_total = static_cast<std::int64_t>(pending.size());
    p.thumbnails_done = 0;
    p.thumbnails_started_at = begun;
  });
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < pending.size(); i = next.fetch_add(1)) {
      // After a cancellation nothing more is begun, and what was stopped is no failure: the
      // rows stay as they are, and a later scan makes their images.
      if (ctx.cancelled()) return;
      const PendingPreviews& p = pending[i];
      const PreviewOutcome made = make_previews(ctx, p, tools);
      if (!made.made && !made.error && ctx.cancelled()) return;
      if (made.error) {
        log_.error("scan file", "path", p.path, "error", *made.error);
        progress_.errors.fetch_add(std::max(p.waiting, 1));
      } else if (made.made) {
        stored.fetch_add(p.stored);
        progress_.updated.fetch_add(p.waiting);
      }
      progress_.thumbnails_done.fetch_add(1);
    }
  };
  {
    std::vector<std::jthread> threads;
    const unsigned count = std::min<std::size_t>(workers, pending.size());
    for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
    work();
  }
}

core::Result<void> Scanner::previews_pass(const core::Context& ctx, const config::Config& cfg,
                                          std::vector<library::ScanRow> rows) {
  const auto start = Clock::now();
  std::vector<PendingPreviews> pending;
  pending.reserve(rows.size());
  for (auto& row : rows) {
    pending.push_back(PendingPreviews{
        row.id, std::move(row.path), FileInfo{row.size, row.modified_at},
        thumbnail::preview_span(row.duration, row.video_duration), row.added_at, false, 0, 0});
  }
  rows = {};
  std::atomic<std::int64_t> unused{0};
  mediatools::Programs programs;
  const auto helpers = scan_tools(cfg, programs);
  make_all_previews(ctx, pending, worker_count(cfg.scan_workers), unused,
                    helpers ? helpers->tools.get() : nullptr);
  if (auto err = ctx.err()) return core::fail(std::move(*err));
  const ScanStatus s = status();
  log_.info("missing previews made", "videos", s.thumbnails_done, "errors", s.errors, "elapsed",
            Clock::now() - start);
  return {};
}

std::unique_ptr<mediatools::ScanTools> Scanner::scan_tools(const config::Config& cfg,
                                                           mediatools::Programs& programs) {
  programs.set({cfg.ffprobe_path, cfg.ffmpeg_path, cfg.probe_timeout, cfg.thumbnail_timeout});
  return media_.for_scan(cfg.media_tools, programs, cfg.probe_timeout, cfg.thumbnail_timeout);
}

void Scanner::set_media_helper(std::string program, bool limit_memory) {
  media_.set_program(std::move(program), limit_memory);
}

mediatools::Report Scanner::media_tools(const core::Context& ctx) {
  const config::Config cfg = config();
  return media_.report(ctx, cfg.media_tools, cfg.probe_timeout);
}

void Scanner::set_device_of(DeviceOf device_of) {
  std::unique_lock lock(mu_);
  device_of_ = std::move(device_of);
}

core::Result<std::int64_t> Scanner::remove_unavailable(const core::Context& ctx) {
  const auto removed = TELVARO_TRY(library::remove_unavailable(ctx, db_));
  for (const auto& row : removed) remove_images(thumbs_, row.id, row.thumbnail);
  log_.info("unavailable videos removed", "videos", static_cast<std::int64_t>(removed.size()));
  return static_cast<std::int64_t>(removed.size());
}

core::Result<void> Scanner::force_rescan(const core::Context& ctx, bool remake_thumbnails) {
  if (running_.load() && !yields_.load()) {
    return core::fail("scan already running", core::ErrorKind::busy);
  }
  TELVARO_TRY(library::mark_all_changed(ctx, db_));
  // The old images are not deleted here: each stays shown until the scan has written its
  // replacement, so a rebuild on a full disk leaves every video with its old image.
  if (remake_thumbnails) {
    {
      std::lock_guard lock(remade_mu_);
      remade_.clear();
    }
    remake_pending_.store(true);
  }
  return {};
}

bool Scanner::remade(std::int64_t id) {
  std::lock_guard lock(remade_mu_);
  return remade_.contains(id);
}

core::Result<std::string> Scanner::regenerate_thumbnail(const core::Context& ctx, std::int64_t id,
                                                        const std::string& path, double duration) {
  std::vector<std::string> libraries;
  {
    std::shared_lock lock(mu_);
    libraries = cfg_.libraries;
  }
  const core::Fd video = TELVARO_TRY(core::open_media(libraries, path));
  auto image = TELVARO_TRY(thumbs_.regenerate(ctx, id, video.get(), duration));
  TELVARO_TRY(library::set_previews(ctx, db_, id, image));
  return image;
}

}  // namespace telvaro::scanner
