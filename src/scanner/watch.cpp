#include "scanner/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fd.hpp"
#include "core/fs.hpp"

namespace telvaro::scanner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How often the scanner's configuration is looked at for a change of the setting or folders.
constexpr auto kConfigCheck = std::chrono::seconds(1);
// How often a scan that fell due looks again whether the running scan has ended.
constexpr auto kBusyRetry = std::chrono::milliseconds(500);

// The inotify watches of the library folders, by watch descriptor and by folder.
class Watches {
 public:
  Watches(const logging::Logger& log) : log_(log) {}

  bool open() {
    fd_ = core::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_) return true;
    const int err = errno;
    if (err == EMFILE) {
      log_.warn("library watch limit reached", "sysctl", "fs.inotify.max_user_instances", "error",
                core::Error::from_errno(err, "inotify_init"));
    } else {
      log_.warn("library watch", "error", core::Error::from_errno(err, "inotify_init"));
    }
    return false;
  }
  int fd() const { return fd_.get(); }
  std::size_t size() const { return folders_.size(); }

  // Watches the folder and every folder below it, without following links.
  void add_tree(const std::string& root) {
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      std::string folder = std::move(pending.back());
      pending.pop_back();
      if (!add(folder)) continue;
      auto dir = core::Dir::open(folder);
      if (!dir) continue;  // gone meanwhile, or unreadable: the scan tells
      for (auto d = dir->next(); d && *d != nullptr; d = dir->next()) {
        const dirent& entry = **d;
        bool is_dir = entry.d_type == DT_DIR;
        if (entry.d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(dir->fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(folder + "/" + entry.d_name);
      }
    }
  }

  // Drops the watches of the folder and of every folder below it.
  void remove_tree(const std::string& root) {
    for (auto it = by_folder_.lower_bound(root); it != by_folder_.end();) {
      const std::string& folder = it->first;
      if (folder != root && !(folder.starts_with(root) && folder[root.size()] == '/')) break;
      ::inotify_rm_watch(fd_.get(), it->second);
      folders_.erase(it->second);
      it = by_folder_.erase(it);
    }
  }

  // The kernel dropped a watch (its folder was deleted or unmounted).
  void dropped(int wd) {
    if (auto it = folders_.find(wd); it != folders_.end()) {
      by_folder_.erase(it->second);
      folders_.erase(it);
    }
  }

  const std::string* folder(int wd) const {
    auto it = folders_.find(wd);
    return it == folders_.end() ? nullptr : &it->second;
  }

  void clear() {
    fd_.reset();
    folders_.clear();
    by_folder_.clear();
    full_ = false;
  }

 private:
  bool add(const std::string& folder) {
    if (full_) return false;
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) {
        // Every further folder would fail the same way; told once per process.
        full_ = true;
        if (!limit_told_) {
          limit_told_ = true;
          log_.warn("library watch limit reached", "path", folder, "sysctl",
                    "fs.inotify.max_user_watches", "error",
                    core::Error::from_errno(err, "inotify_add_watch", folder));
        }
      } else if (err != ENOENT && told_.insert(folder).second) {
        log_.warn("library watch", "path", folder, "error",
                  core::Error::from_errno(err, "inotify_add_watch", folder));
      }
      return false;
    }
    // The same folder reached under a new name (moved inside the library) keeps its descriptor.
    if (auto it = folders_.find(wd); it != folders_.end()) by_folder_.erase(it->second);
    folders_[wd] = folder;
    by_folder_[folder] = wd;
    return true;
  }

  const logging::Logger& log_;
  core::Fd fd_;
  std::unordered_map<int, std::string> folders_;
  std::map<std::string, int> by_folder_;
  std::set<std::string> told_;  // folders that could not be watched, told once each
  bool full_ = false;
  bool limit_told_ = false;
};

}  // namespace

void run_watcher(const core::Context& ctx, const config::Config& cfg, Scanner& scanner,
                 logging::Logger log, std::chrono::nanoseconds quiet) {
  if (!cfg.watch_libraries) return;

  // Woken at once when the program stops.
  const core::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) {
    log.warn("library watch", "error", core::Error::from_errno(errno, "eventfd"));
    return;
  }
  const auto woken = ctx.on_cancel([fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  Watches watches(log);
  bool watching = false;
  std::vector<std::string> roots;
  // When the next scan runs; never while nothing changed. (A sentinel rather than an optional:
  // GCC's armhf build cannot see that the optional is set where it is read.)
  constexpr auto kNever = Clock::time_point::max();
  auto due = kNever;
  auto next_check = Clock::now();
  alignas(inotify_event) std::array<char, 64 * 1024> buf;

  while (!ctx.cancelled()) {
    auto now = Clock::now();
    if (now >= next_check) {
      next_check = now + kConfigCheck;
      const config::Config current = scanner.config();
      std::vector<std::string> wanted;
      if (current.watch_libraries) {
        for (const auto& library : current.libraries) wanted.push_back(core::clean_path(library));
      }
      if (wanted != roots) {
        watches.clear();
        watching = false;
        roots = std::move(wanted);
        due = kNever;
        if (!roots.empty() && watches.open()) {
          watching = true;
          for (const auto& root : roots) watches.add_tree(root);
          log.info("watching libraries", "folders", static_cast<std::int64_t>(watches.size()));
        }
      }
    }

    auto wait = next_check - now;
    if (due != kNever) {
      wait = std::min<Clock::duration>(wait, std::max<Clock::duration>(due - now, {}));
    }
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {watches.fd(), POLLIN, 0}};
    const int timeout =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    const int ready = ::poll(fds, watching ? 2 : 1, timeout);
    if (ctx.cancelled()) break;

    bool changed = false;
    if (ready > 0 && watching && (fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const ssize_t n = ::read(watches.fd(), buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buf.data() + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if ((event->mask & IN_Q_OVERFLOW) != 0) {
            // Events were lost: watch anew and scan.
            for (const auto& root : roots) watches.add_tree(root);
            changed = true;
            continue;
          }
          if ((event->mask & IN_IGNORED) != 0) {
            watches.dropped(event->wd);
            continue;
          }
          const std::string* folder = watches.folder(event->wd);
          if (folder == nullptr) continue;
          if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            changed = true;
            continue;
          }
          const std::string name = event->len > 0 ? std::string(event->name) : std::string();
          const std::string path = *folder + "/" + name;
          if ((event->mask & IN_ISDIR) != 0) {
            if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) watches.add_tree(path);
            if ((event->mask & IN_MOVED_FROM) != 0) watches.remove_tree(path);
            changed = changed ||
                      (event->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0;
          } else if (is_video(name)) {
            changed = true;
          }
        }
      }
    }
    now = Clock::now();
    // Every change, a write to a file still being copied included, starts the quiet time anew.
    if (changed) due = now + quiet;
    if (now < due) continue;

    if (scanner.running() && !scanner.yields()) {
      // The running scan may have missed the change: once more after it.
      due = now + kBusyRetry;
      continue;
    }
    due = kNever;
    if (auto ran = scanner.run(ctx); !ran) {
      if (ran.error().is(core::ErrorKind::busy)) {
        due = Clock::now() + kBusyRetry;  // another scan started just now
      } else if (!ctx.cancelled()) {
        log.error("watched scan", "error", ran.error());
      }
    }
  }
}

}  // namespace telvaro::scanner
