#pragma once
// The maintenance endpoints behind the settings page: starting, cancelling and watching scans
// (also full rescans, thumbnail rebuilds and retries of failed files), the remembered scan
// failures, the catalogue reports, the captured log records and the FFmpeg installer. Long
// work runs in tasks of its own that outlive the request; the page polls a status endpoint.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "ffmpeginstall/ffmpeginstall.hpp"
#include "library/library.hpp"
#include "logging/logging.hpp"
#include "scanner/scanner.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

// Installs ffmpeg and ffprobe into a folder (ffmpeginstall::install in the program).
using InstallFn = std::function<core::Result<ffmpeginstall::Installed>(const core::Context& ctx,
                                                                       const std::string& target)>;
// Takes freshly installed programs into the configuration and saves it.
using AdoptFn = std::function<core::Result<void>(const ffmpeginstall::Installed& installed)>;

// Threads started by requests. Each is joined when the next one starts after it has ended, or
// at the latest by join_all.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { join_all(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start(std::function<void()> fn);
  void join_all();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

class Maintenance {
 public:
  // Background work runs under a child of `root`, so stopping the program stops it too.
  Maintenance(const library::Service& lib, scanner::Scanner& scanner, logging::Logger log,
              const core::Context& root, InstallFn install, AdoptFn adopt);
  // Cancels the background work and waits for it.
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  http::Response scan_now(const http::Request& request);
  http::Response cancel_scan(const http::Request& request);
  http::Response full_scan(const http::Request& request);
  http::Response rebuild_thumbnails(const http::Request& request);
  // Removes the videos marked as on a drive that is not connected, with their preview images:
  // {"removed":N}; refused while a scan runs, which may find them back.
  http::Response remove_unavailable(const http::Request& request);
  http::Response scan_status(const http::Request& request);
  http::Response problems(const http::Request& request);
  http::Response ignore_problem(const http::Request& request);
  http::Response retry_problems(const http::Request& request);
  http::Response stats(const http::Request& request);
  http::Response duplicates(const http::Request& request);
  http::Response diagnostics(const http::Request& request);
  http::Response install_ffmpeg(const http::Request& request);
  http::Response ffmpeg_status(const http::Request& request);

  // Starts a scan because the library list changed: at once when none runs, else as soon as the
  // running one has ended (it may have walked the old list). While one such scan waits, another
  // call adds nothing.
  void scan_soon();

  // Cancels every background task and waits until all have ended.
  void stop();

 private:
  // Reserves the start of a scan for this request: false while a scan runs or another request
  // is starting one. release_scan gives the reservation back when nothing was started.
  bool claim_scan();
  void release_scan();
  // Runs a scan in a background task under the reservation, which it releases at the end.
  void launch_scan(bool log_failure);
  http::Response forced_scan(const http::Request& request, bool delete_thumbnails);
  void run_install();

  const library::Service& lib_;
  scanner::Scanner& scanner_;
  logging::Logger log_;
  InstallFn install_;
  AdoptFn adopt_;
  core::CancelSource stop_;

  // A request-started scan from its reservation until its Run has returned.
  std::atomic<bool> launching_{false};
  // A scan_soon waits for the running scan to end.
  std::atomic<bool> scan_waiting_{false};
  std::mutex scan_mu_;
  std::shared_ptr<core::CancelSource> scan_source_;  // guarded by scan_mu_

  mutable std::shared_mutex install_mu_;
  bool installing_ = false;  // guarded by install_mu_
  bool installed_ = false;   // guarded by install_mu_
  std::string install_err_;  // guarded by install_mu_

  BackgroundTasks tasks_;  // last: joined before the fields above go away
};

// GET /api/logs: the newest `limit` captured records, oldest first; a missing, malformed or
// out-of-range limit gives every kept record.
http::Response get_logs(const logging::Store* store, const http::Request& request);

}  // namespace telvaro::web
