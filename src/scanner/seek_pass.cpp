// The pass of the seek previews: once a scan is over, the pictures shown while seeking are made
// for the videos that lack them, one at a time, newest first.

#include <sys/stat.h>

#include <algorithm>

#include "core/duration.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "library/scan_rows.hpp"
#include "scanner/scanner.hpp"

namespace telvaro::scanner {
namespace {

seekpreview::Version version_of(const library::ScanRow& row) {
  return {row.id, row.size, row.modified_at};
}

}  // namespace

void Scanner::set_seek_previews(seekpreview::Maker* maker) {
  if (maker != nullptr) {
    const config::Config cfg = config();
    maker->set_binary(cfg.ffmpeg_path);
    maker->set_time_limit(cfg.thumbnail_timeout);
  }
  seek_.store(maker);
}

bool Scanner::wait_scan_end(const core::Context& ctx, std::uint64_t seen) {
  using namespace std::chrono_literals;
  std::unique_lock lock(idle_mu_);
  while (scans_ended_.load() == seen) {
    if (ctx.cancelled()) return false;
    // The context has no way to wake this wait: it is looked at every second.
    idle_.wait_for(lock, 1s);
  }
  return true;
}

core::Result<void> Scanner::make_seek_previews(const core::Context& ctx) {
  seekpreview::Maker* maker = seek_.load();
  const config::Config cfg = config();
  if (maker == nullptr || !cfg.seek_previews) return {};
  if (running_.load()) return core::fail("scan already running", core::ErrorKind::busy);
  const std::set<std::string> libraries = absolute_libraries(cfg);
  std::vector<library::ScanRow> rows;
  TELVARO_TRY(library::each_scan_row(ctx, db_, [&](library::ScanRow&& row) {
    if (row.unavailable || !belongs_to_successful_root(row.path, libraries)) return;
    if (maker->done(version_of(row))) return;
    rows.push_back(std::move(row));
  }));
  if (rows.empty()) return {};
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const library::ScanRow& a, const library::ScanRow& b) { return a.added_at > b.added_at; });
  return start(
      ctx, {}, true,
      [this, &rows](const core::Context& child, const config::Config& copy) {
        return seek_previews_pass(child, copy, std::move(rows));
      },
      Phase::seek_previews);
}

core::Result<void> Scanner::seek_previews_pass(const core::Context& ctx, const config::Config& cfg,
                                               std::vector<library::ScanRow> rows) {
  seekpreview::Maker* maker = seek_.load();
  change_progress(
      [&](Progress& p) { p.seek_previews_total = static_cast<std::int64_t>(rows.size()); });
  std::int64_t made = 0;
  std::int64_t failed = 0;
  for (const auto& row : rows) {
    if (auto err = ctx.err()) return core::fail(std::move(*err));
    // Read as the scan finds the file; one that changed since its row was written waits for the
    // scan that records the change.
    auto file = core::open_media(cfg.libraries, row.path);
    struct stat st {};
    if (file && ::fstat(file->get(), &st) == 0 && st.st_size == row.size &&
        st.st_mtime == row.modified_at) {
      const double span = thumbnail::preview_span(row.duration, row.video_duration);
      if (auto done = maker->make(ctx, version_of(row), file->get(), span); done) {
        ++made;
      } else if (!ctx.cancelled()) {
        ++failed;
        log_.warn("seek previews", "path", row.path, "error", done.error());
      }
    }
    if (ctx.cancelled()) return core::fail(std::move(*ctx.err()));
    progress_.seek_previews_done.fetch_add(1);
  }
  log_.info("seek previews made", "videos", made, "errors", failed);
  return {};
}

}  // namespace telvaro::scanner
