#include "scanner/known.hpp"

namespace telvaro::scanner {

core::Result<Known> load_known(const core::Context& ctx, database::Database& db) {
  Known known;
  TELVARO_TRY(library::each_scan_row(ctx, db, [&](library::ScanRow&& row) {
    KnownVideo video;
    video.id = row.id;
    video.size = row.size;
    video.modified_at = row.modified_at;
    video.has_image = !row.thumbnail.empty();
    video.parsed = std::move(row.parsed);
    known.videos.insert_or_assign(std::move(row.path), std::move(video));
  }));
  TELVARO_TRY(library::each_scan_failure(ctx, db, [&](library::ScanFailure&& f) {
    known.failures.insert_or_assign(std::move(f.path),
                                    KnownFailure{f.size, f.modified_at, f.failed_at});
  }));
  return known;
}

bool settled(const Known& known, const std::string& path, const FileInfo& info, std::int64_t now,
             std::vector<ParsedFix>& fixes) {
  auto found = known.videos.find(path);
  const bool unchanged = found != known.videos.end() && found->second.size == info.size &&
                         found->second.modified_at == info.modified_at;
  // A recent failure of an unchanged file is left alone: a failed probe, or, for a file whose
  // row is of its present state, its failed preview images. A row without images that failed
  // long enough ago gets them from the full step.
  if (auto failed = known.failures.find(path);
      (!unchanged || !found->second.has_image) && failed != known.failures.end()) {
    const KnownFailure& f = failed->second;
    if (f.size == info.size && f.modified_at == info.modified_at &&
        now - f.failed_at < kFailureMemorySeconds) {
      return true;
    }
  }
  if (!unchanged) return false;
  const KnownVideo& video = found->second;
  // A row without its preview image gets it from the full step.
  if (!video.has_image) return false;
  // Unchanged: only what the name tells may differ (a newer parser).
  auto parsed = filenameparser::parse(std::string_view(path).substr(info.below_root));
  if (parsed != video.parsed) fixes.push_back(ParsedFix{video.id, std::move(parsed)});
  return true;
}

void write_fixes(const core::Context& ctx, database::Database& db, const logging::Logger& log,
                 const std::vector<ParsedFix>& fixes) {
  if (fixes.empty()) return;
  if (auto written = library::reparse_names(ctx, db, fixes); !written && !ctx.cancelled()) {
    log.warn("scan names", "rows", static_cast<std::int64_t>(fixes.size()), "error",
             written.error());
  }
}

}  // namespace telvaro::scanner
