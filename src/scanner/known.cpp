/*
 * Loads the video rows and the remembered probe failures into two maps keyed by path, then decides
 * from memory whether a file on disk needs further work. settled() reads the maps load_known()
 * filled and queues parsed names that have changed. write_fixes() stores that queue afterwards in
 * one transaction, so the check itself makes no database call.
 */
#include "scanner/known.hpp"

namespace telvaro::scanner {

using database::Row;

core::Result<Known> load_known(const core::Context& ctx, database::Database& db) {
  Known known;
  TELVARO_TRY(db.query(ctx,
                       "SELECT path,id,size,modified_at,thumbnail<>'',parsed_series,parsed_season,"
                       "parsed_episode,release_group,detected_quality FROM videos",
                       {}, [&](const Row& row) {
                         // Column numbers follow the SELECT list: path is column 0, though it is
                         // read last, as the map key. A change to the list means renumbering here.
                         KnownVideo video;
                         video.id = row.int64(1);
                         video.size = row.int64(2);
                         video.modified_at = row.int64(3);
                         video.has_image = row.int64(4) != 0;
                         video.parsed.parsed_series = row.text(5);
                         video.parsed.parsed_season = static_cast<std::int32_t>(row.int64(6));
                         video.parsed.parsed_episode = static_cast<std::int32_t>(row.int64(7));
                         video.parsed.release_group = row.text(8);
                         video.parsed.detected_quality = row.text(9);
                         known.videos.insert_or_assign(row.text(0), std::move(video));
                       }));
  TELVARO_TRY(db.query(ctx,
                       "SELECT path,size,modified_at,failed_at FROM scan_errors WHERE ignored=0",
                       {}, [&](const Row& row) {
                         known.failures.insert_or_assign(
                             row.text(0), KnownFailure{row.int64(1), row.int64(2), row.int64(3)});
                       }));
  return known;
}

// Failures are looked up before videos, so a path with both a row and a fresh failure is settled
// without its name being parsed. `fixes` is appended to without a lock: threads calling this at
// once need a vector each.
bool settled(const Known& known, const std::string& path, const FileInfo& info, std::int64_t now,
             std::vector<ParsedFix>& fixes) {
  if (auto failed = known.failures.find(path); failed != known.failures.end()) {
    const KnownFailure& f = failed->second;
    // The memory lasts 21600 seconds: a failure at 1000 still settles the file at 22599, while at
    // 22600 the video lookup below decides. A changed size or time ends it at once.
    if (f.size == info.size && f.modified_at == info.modified_at &&
        now - f.failed_at < kFailureMemorySeconds) {
      return true;
    }
  }
  auto found = known.videos.find(path);
  if (found == known.videos.end()) return false;
  const KnownVideo& video = found->second;
  // A row without its preview image gets it from the full step.
  if (video.size != info.size || video.modified_at != info.modified_at || !video.has_image) {
    return false;
  }
  // Unchanged: only what the name tells may differ (a newer parser).
  auto parsed = filenameparser::parse(path);
  // Only a differing name is queued, so a library whose names parse as before costs no writes.
  if (parsed != video.parsed) fixes.push_back(ParsedFix{video.id, std::move(parsed)});
  return true;
}

void write_fixes(const core::Context& ctx, database::Database& db,
                 const std::vector<ParsedFix>& fixes) {
  if (fixes.empty()) return;
  auto session = db.session(ctx);
  (void)session.transaction([&](database::Session& s) -> core::Result<void> {
    // The first failing update ends the loop with its error, and the fixes after it are not tried.
    for (const auto& fix : fixes) {
      const auto& p = fix.parsed;
      const database::Value params[] = {p.parsed_series,
                                        std::int64_t{p.parsed_season},
                                        std::int64_t{p.parsed_episode},
                                        p.release_group,
                                        p.detected_quality,
                                        fix.id};
      TELVARO_TRY(
          s.execute("UPDATE videos SET parsed_series=?,parsed_season=?,parsed_episode=?,"
                    "release_group=?,detected_quality=? WHERE id=?",
                    params));
    }
    return {};
  });
}

}  // namespace telvaro::scanner
