#pragma once
// The scanner keeps the catalogue in step with the library folders. A scan has two phases. The
// first walks every configured folder and hands each video file to a pool of worker threads
// (probe, hash, parse the name, upsert the row), then deletes the rows of files that have
// vanished from folders that were walked completely: once it is over, every video is in the
// catalogue. The second makes the preview images that are missing, newest video first, with the
// same workers. One Scanner serves the whole program; at most one scan runs at a time, and its
// progress can be read and cancelled from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "library/library.hpp"
#include "library/scan_rows.hpp"
#include "logging/logging.hpp"
#include "mediatools/selection.hpp"
#include "mediatools/tools.hpp"
#include "seekpreview/seekpreview.hpp"
#include "thumbnail/thumbnail.hpp"

namespace telvaro::scanner {

// Progress of the current or last scan.
struct ScanStatus {
  bool running = false;
  // "", "discovering", "processing", "thumbnails" (making the missing preview images),
  // "seek_previews" (the pictures shown while seeking, made once a scan is over), and at the end
  // "complete" or "cancelled"
  std::string phase;
  std::int64_t discovered = 0;
  std::int64_t processed = 0;
  std::int64_t updated = 0;
  std::int64_t errors = 0;
  std::int64_t removed = 0;
  double percent = 0;
  std::int64_t elapsed = 0;  // seconds since started_at, computed on reading
  std::int64_t eta = 0;      // estimated seconds left, computed on reading
  std::int64_t started_at = 0;
  // Folders (or entries in them) the walk could not read; each is in the problems list.
  std::int64_t unreadable = 0;
  // The second phase: videos whose preview images it makes, those done (made or failed), and
  // the estimated seconds left, computed on reading from the time the phase began.
  std::int64_t thumbnails_total = 0;
  std::int64_t thumbnails_done = 0;
  std::int64_t thumbnails_eta = 0;
  std::int64_t thumbnails_started_at = 0;  // Unix seconds; not part of the JSON
  // The pass of the seek previews: videos it makes them for, and those done (made or failed).
  // It keeps the other counts of the scan before it.
  std::int64_t seek_previews_total = 0;
  std::int64_t seek_previews_done = 0;

  // {"running":…,"phase":…,"discovered":…,"processed":…,"updated":…,"errors":…,"removed":…,
  //  "percent":…,"elapsed_seconds":…,"eta_seconds":…,"started_at":…,"unreadable":…,
  //  "thumbnails_total":…,"thumbnails_done":…,"thumbnails_eta_seconds":…,
  //  "seek_previews_total":…,"seek_previews_done":…}
  std::string json() const;
};

// The stored status with percent, elapsed and ETA filled in as of `now` (Unix seconds).
ScanStatus compute_status(ScanStatus status, std::int64_t now);

// What the walk read from a directory entry, without following links.
struct FileInfo {
  std::int64_t size = 0;
  std::int64_t modified_at = 0;  // Unix seconds
  // Where the path below its library folder starts: the name reader sees those folders and the
  // file name, never the folders above the library ("/srv/Movies/Show/Season 2/E01.mkv").
  std::size_t below_root = 0;
};

// What became of one file: `stored` once its row was written (even when a later step failed),
// and the failure, if any.
struct FileOutcome {
  bool stored = false;
  std::optional<core::Error> error;
};

// The device a folder lies on, asked by the walk of every folder it meets and of a library
// folder's parent: `folder` is its absolute path, `device` what lstat told of it. A folder whose
// device differs from its parent's is a mount point of its own. Tests give folders devices of
// their own this way, as mounting needs privileges a test cannot count on.
using DeviceOf = std::function<std::uint64_t(const std::string& folder, std::uint64_t device)>;

// Decodes an NFO file's bytes into the descriptive columns of its video. The decoder belongs
// to the online features, which sit above the scanner; the program hands it in.
using NfoDecoder = std::function<core::Result<library::ImportedMetadata>(std::string document)>;

// The largest NFO file a scan reads; a real one is a few kilobytes, one with a whole AniDB
// record a few megabytes.
inline constexpr std::size_t kMaxNfoBytes = 8 * 1024 * 1024;

class Scanner {
 public:
  // `db` and `thumbs` must outlive the scanner; the configuration is copied.
  Scanner(database::Database& db, const config::Config& cfg, thumbnail::Generator& thumbs,
          logging::Logger log);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Runs a whole scan on the calling thread; fails at once with "scan already running" while
  // another one runs, and with the cancellation failure when `ctx` or `cancel` stops it. A
  // pass of make_missing_previews() running gives way: it is stopped, and this scan's second
  // phase does its work. `begun` is called once the status shows the scan running.
  core::Result<void> run(const core::Context& ctx, const std::function<void()>& begun = {});
  // Makes the preview images that earlier scans left unmade (the program was stopped, or a scan
  // cancelled, before its second phase was through), without walking or probing anything: a
  // scan of the second phase only, over the rows of the library folders that lack their images
  // and did not fail to get them within the last hours. Does nothing, not even to the status,
  // when there are none; fails with "scan already running" while a scan runs.
  core::Result<void> make_missing_previews(const core::Context& ctx);
  // Makes the seek previews that are missing (seekpreview::Maker::done), one video at a time,
  // newest first, as a pass that gives way to a scan as make_missing_previews() does; the status
  // shows it as the phase "seek_previews". Does nothing, not even to the status, without a maker,
  // when the setting `seek_previews` is off or when every video has them; fails with "scan
  // already running" while a scan runs.
  core::Result<void> make_seek_previews(const core::Context& ctx);
  // The maker of the seek previews (it must outlive the scanner); none by default.
  void set_seek_previews(seekpreview::Maker* maker);
  // How many scans and passes have ended so far; wait_scan_end() waits until that number is no
  // longer `seen`, false when `ctx` is cancelled first.
  std::uint64_t scans_ended() const { return scans_ended_.load(); }
  bool wait_scan_end(const core::Context& ctx, std::uint64_t seen);
  bool running() const { return running_.load(); }
  // Whether the running scan is a pass of make_missing_previews(), which a scan asked for
  // replaces.
  bool yields() const { return yields_.load(); }
  ScanStatus status() const;
  // Asks the running scan to stop; false when none runs.
  bool cancel();

  // The configured library folders that no scan has walked completely since they were set up
  // (a folder added while the program was stopped, or one unreadable at the last scan).
  core::Result<std::vector<std::string>> unwalked_libraries(const core::Context& ctx) const;

  config::Config config() const;
  // Takes a copy and passes its ffmpeg path on to the thumbnail generator.
  void set_config(const config::Config& cfg);
  void set_binaries(const std::string& ffmpeg_path, const std::string& ffprobe_path);
  // From now on a file stored anew (new or changed) takes what the NFO file beside it tells
  // into the columns that still hold what the scan gave them (library::fill_described).
  // Without a decoder NFO files are not read.
  void set_nfo_decoder(NfoDecoder decoder);

  // Prepares a full rescan (every file is taken as changed by the next scan). With
  // `remake_thumbnails`, that scan (and those after it until one completes) also makes each
  // video's first preview image anew; the old image is replaced only once the new one is
  // written, so a full disk or a broken file leaves the old one shown.
  core::Result<void> force_rescan(const core::Context& ctx, bool remake_thumbnails);
  // Makes the video's preview images anew and stores the first one's path. ffmpeg reads the
  // file as the scan finds it: a link in its place or in a folder below its library folder
  // fails, and the old images stay.
  core::Result<std::string> regenerate_thumbnail(const core::Context& ctx, std::int64_t id,
                                                 const std::string& path, double duration);

  // Replaces what lstat tells of each folder's device for the scans that start afterwards.
  void set_device_of(DeviceOf device_of);

  // Deletes the rows of the videos marked as on a drive that is not connected, with their
  // preview images; gives how many.
  core::Result<std::int64_t> remove_unavailable(const core::Context& ctx);

  // Both phases of one file, one after the other: skipped when it failed recently and is
  // unchanged, only its parsed name refreshed when unchanged, otherwise probed, hashed and
  // stored; then its missing preview images are made.
  // With `tools` (the media helper) the file is probed and its preview images made through
  // them, else with ffprobe and ffmpeg.
  FileOutcome process_file(const core::Context& ctx, const std::string& path, const FileInfo& info,
                           mediatools::Tools* tools = nullptr);

  // Where the scans find the media helper program (empty: beside this program, else on PATH),
  // and whether its address space is limited (a sanitizer or an emulator needs more): for tests.
  void set_media_helper(std::string program, bool limit_memory = true);
  // Which media tools the scans use, for the settings page.
  mediatools::Report media_tools(const core::Context& ctx);

 private:
  // The progress record. The scan's threads write it and status() reads it without any lock,
  // so a status request never waits for a worker nor a worker for a status request. During a
  // scan the counters only grow; the few changes of the whole record (start, a new phase, the
  // end), all made by the thread running the scan, are bracketed by `seq`, which is odd while
  // one is under way, and a reader that saw `seq` move reads again.
  enum class Phase : std::uint8_t {
    none,
    discovering,
    processing,
    thumbnails,
    complete,
    cancelled,
    seek_previews
  };
  struct Progress {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<bool> running{false};
    std::atomic<Phase> phase{Phase::none};
    std::atomic<std::int64_t> discovered{0}, processed{0}, updated{0}, errors{0}, removed{0},
        unreadable{0}, thumbnails_total{0}, thumbnails_done{0}, seek_previews_total{0},
        seek_previews_done{0};
    std::atomic<double> percent{0};
    std::atomic<std::int64_t> started_at{0}, thumbnails_started_at{0};
  };
  // A video whose preview images the second phase makes.
  struct PendingPreviews {
    std::int64_t id = 0;
    std::string path;
    FileInfo info;  // the file as the first phase found it
    double span = 0;
    std::int64_t added_at = 0;
    bool refresh = false;  // a rebuild of the previews: the first image is made anew
    // The files (one, or two for a file in overlapping library folders) whose outcome waits for
    // the images: they count as updated once the images are made, as failed when that fails.
    std::int32_t waiting = 0;
    std::int32_t stored = 0;  // of those, the ones whose row the first phase wrote
  };
  // What the first phase did with a file, and the images left for the second.
  struct Recorded {
    FileOutcome outcome;
    std::optional<PendingPreviews> previews;
  };
  // The images of one video: made, failed, or neither (the file is gone or changed since the
  // first phase saw it, or the scan was cancelled): left for the next scan.
  struct PreviewOutcome {
    bool made = false;
    std::optional<core::Error> error;
  };
  // Runs `body` as the running scan (see run()); `previews_only` for a pass that gives way to a
  // scan (make_missing_previews(), make_seek_previews()), which begins in the phase `first` and
  // keeps the counts of the scan before it when that is Phase::seek_previews.
  using Body = std::function<core::Result<void>(const core::Context&, const config::Config&)>;
  core::Result<void> start(const core::Context& ctx, const std::function<void()>& begun,
                           bool previews_only, const Body& body, Phase first = Phase::thumbnails);
  core::Result<void> seek_previews_pass(const core::Context& ctx, const config::Config& cfg,
                                        std::vector<library::ScanRow> rows);
  // The library folders of `cfg` as absolute paths.
  static std::set<std::string> absolute_libraries(const config::Config& cfg);
  // `tools`: the scan's media helper, or none for ffprobe and ffmpeg.
  Recorded record_file(const core::Context& ctx, const std::string& path, const FileInfo& info,
                       mediatools::Tools* tools);
  PreviewOutcome make_previews(const core::Context& ctx, const PendingPreviews& pending,
                               mediatools::Tools* tools);
  // The second phase over `pending`, in the order given, with `workers` threads; `stored` counts
  // the rows written and now complete.
  void make_all_previews(const core::Context& ctx, std::vector<PendingPreviews>& pending,
                         unsigned workers, std::atomic<std::int64_t>& stored,
                         mediatools::Tools* tools);
  // The media tools of one scan with `cfg`: its helpers (started as the workers need them,
  // ended with the scan), or none when ffprobe and ffmpeg do the work; `programs` also stands
  // in when no helper starts.
  std::unique_ptr<mediatools::ScanTools> scan_tools(const config::Config& cfg,
                                                    mediatools::Programs& programs);
  core::Result<void> previews_pass(const core::Context& ctx, const config::Config& cfg,
                                   std::vector<library::ScanRow> rows);
  // Puts a failure of the file in the problem list (see file_step.cpp).
  void remember_failure(const core::Context& ctx, const std::string& path, const FileInfo& info,
                        const core::Error& error, std::string_view what);
  // Whether the running rebuild of the previews has made this video's first image already.
  bool remade(std::int64_t id);
  // Whether every preview image of the video is on disk.
  bool images_present(std::int64_t id) const;
  template <class F>
  void change_progress(F&& change) {
    progress_.seq.fetch_add(1);
    change(progress_);
    progress_.seq.fetch_add(1);
  }
  core::Result<void> scan(const core::Context& ctx, const config::Config& cfg);
  // Reads the NFO file beside the stored video `path` (row `id`, titled `name_title` by its
  // name), if there is one, into the columns nobody has set; a file that cannot be read or
  // decoded is logged ("nfo") and changes nothing.
  void describe(const core::Context& ctx, std::int64_t id, const std::string& path,
                std::string_view name_title, const std::vector<std::string>& libraries);

  database::Database& db_;
  config::Config cfg_;      // guarded by mu_
  DeviceOf device_of_;      // guarded by mu_; empty for what lstat tells
  NfoDecoder nfo_decoder_;  // guarded by mu_
  thumbnail::Generator& thumbs_;
  logging::Logger log_;
  mediatools::Selection media_;
  std::atomic<bool> running_{false};
  // A rebuild of the preview images was asked for and no scan has completed it yet.
  std::atomic<bool> remake_pending_{false};
  // The running scan makes the first preview image of every file it processes anew.
  std::atomic<bool> remaking_{false};
  // The videos whose first image the pending rebuild has made, so that a scan that follows a
  // cancelled one makes the others and not these again.
  std::mutex remade_mu_;
  std::unordered_set<std::int64_t> remade_;  // guarded by remade_mu_
  // The running scan is a pass of make_missing_previews(); `idle_` is told when a scan ends.
  std::atomic<bool> yields_{false};
  std::mutex idle_mu_;
  std::condition_variable idle_;
  std::atomic<std::uint64_t> scans_ended_{0};
  std::atomic<seekpreview::Maker*> seek_{nullptr};
  mutable std::shared_mutex mu_;
  Progress progress_;
  std::mutex cancel_mu_;
  core::CancelSource* cancel_ = nullptr;  // guarded by cancel_mu_; set while a scan runs
};

// SHA-256 of the first MiB of the file and, when `size` is above one MiB, of its last MiB,
// as 64 lower-case hexadecimal digits.
core::Result<std::string> quick_hash(const std::string& path, std::int64_t size);
// The same of a file open as `file`.
core::Result<std::string> quick_hash(int file, std::int64_t size);

// Whether the file name ends in one of the video extensions a scan looks for (in any case).
bool is_video(std::string_view path);

// Whether `path` lies in (or is) one of the absolute folder paths in `roots`.
bool belongs_to_successful_root(std::string_view path, const std::set<std::string>& roots);

// The scheduled scans of server mode: every `tick` (30 s in production) the scanner's current
// interval is read, and a scan runs once that interval has passed since start or since the end
// of the previous scheduled run. A library folder that no scan has walked yet is scanned at
// once instead of an interval later. Returns at once when `cfg`'s interval is zero or
// negative, otherwise when `ctx` is cancelled.
inline constexpr std::chrono::seconds kScheduleTick{30};
void run_scheduled(const core::Context& ctx, const config::Config& cfg, Scanner& scanner,
                   logging::Logger log, std::chrono::nanoseconds tick = kScheduleTick);

// Server mode, a moment after start-up: the preview images that scans before the last stop
// left unmade are made (Scanner::make_missing_previews) unless a scan runs then, whose second
// phase makes them. Returns once that is done or `ctx` is cancelled.
inline constexpr std::chrono::seconds kPendingPreviewsDelay{5};
void make_pending_previews(const core::Context& ctx, Scanner& scanner, logging::Logger log,
                           std::chrono::nanoseconds delay = kPendingPreviewsDelay);

// Server mode: the seek previews that are missing are made (Scanner::make_seek_previews) now and
// again each time a scan or pass ends, when no scan runs. Returns once `ctx` is cancelled.
void make_seek_previews_when_idle(const core::Context& ctx, Scanner& scanner, logging::Logger log);

// The scan's worker threads: `configured` (the configuration's scan_workers) when it is 1 or
// more, at most 16; otherwise as many as the processors this process may run on, at most 4
// (each worker's tools hold tens of MiB, and more than one per processor only adds to that).
unsigned worker_count(std::int32_t configured);

}  // namespace telvaro::scanner
