// The statements a scan runs on the catalogue.

#include "library/scan_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fs.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;
using database::Value;

namespace {

// The order is a contract with scan_row_of(), which reads by position from 0 (id) to 16
// (added_at). Inserting a column in the middle shifts the ones after it without any compile error,
// so append new ones at the end and extend the function with them.
constexpr std::string_view kScanRowColumns =
    "id,path,size,modified_at,duration,thumbnail,parsed_series,parsed_season,parsed_episode,"
    "release_group,detected_quality,unavailable,episode_title,parsed_title,parsed_year,"
    "video_duration,added_at";

// Must be given a row selected with kScanRowColumns. The parsed fields are not consecutive:
// unavailable sits at 11, between detected_quality at 10 and episode_title at 12.
ScanRow scan_row_of(const Row& row) {
  ScanRow out;
  out.id = row.int64(0);
  out.path = row.text(1);
  out.size = row.int64(2);
  out.modified_at = row.int64(3);
  out.duration = row.real(4);
  out.thumbnail = row.text(5);
  out.parsed.parsed_series = row.text(6);
  out.parsed.parsed_season = static_cast<std::int32_t>(row.int64(7));
  out.parsed.parsed_episode = static_cast<std::int32_t>(row.int64(8));
  out.parsed.release_group = row.text(9);
  out.parsed.detected_quality = row.text(10);
  out.unavailable = row.int64(11) != 0;
  out.parsed.episode_title = row.text(12);
  out.parsed.parsed_title = row.text(13);
  out.parsed.parsed_year = static_cast<std::int32_t>(row.int64(14));
  out.video_duration = row.real(15);
  out.added_at = row.int64(16);
  return out;
}

// Filled by position on both sides, so kFailureColumns and the member order of ScanFailure have to
// change together.
ScanFailure failure_of(const Row& row) {
  return ScanFailure{row.text(0), row.text(1), row.int64(2), row.int64(3), row.int64(4)};
}

constexpr std::string_view kFailureColumns = "path,error,failed_at,size,modified_at";

// A statement of a batch failed and took the whole transaction with it (a constraint or a
// trigger that rolls back, a full disk): what ran before it is undone too, and what would run
// after it would no longer be part of the batch.
bool batch_lost(const database::Session& s, const core::Error& error) {
  // SQLite leaves the transaction by itself when such an error rolls it back, which is why its
  // state is asked for and not just the error kind. Cancellation ends the batch even if the
  // transaction is still open. For other errors only the failed statement was undone, and the
  // caller may go on with the next item.
  return !s.in_transaction() || error.is(core::ErrorKind::cancelled);
}

}  // namespace

// Cuts by the length of the extension, so "Film.mkv" with the extension ".mkv" gives "Film", and a
// name without an extension stays whole. move_rows() depends on this result being the same as when
// the title was first taken from the name.
std::string title_of_name(std::string_view filename) {
  return std::string(filename.substr(0, filename.size() - core::extension(filename).size()));
}

// Hands over the rows one at a time without building a list, unavailable videos included. The read
// session stays open while fn runs, so slow work in fn holds it for longer.
Result<void> each_scan_row(const core::Context& ctx, database::Database& db,
                           const std::function<void(ScanRow&&)>& fn) {
  // Built on the first call and reused; C++ guarantees that this initialization runs once even
  // with several threads.
  static const std::string kSql = fmt::format("SELECT {} FROM videos", kScanRowColumns);
  return db.read_session(ctx).query(kSql, {}, [&](const Row& row) { fn(scan_row_of(row)); });
}

// An unknown path gives an empty optional and no error, because query() simply makes no callback
// for it.
Result<std::optional<ScanRow>> scan_row(const core::Context& ctx, database::Database& db,
                                        std::string_view path) {
  static const std::string kSql =
      fmt::format("SELECT {} FROM videos WHERE path=?", kScanRowColumns);
  std::optional<ScanRow> found;
  const Value params[] = {path};
  TELVARO_TRY(
      db.read_session(ctx).query(kSql, params, [&](const Row& row) { found = scan_row_of(row); }));
  return found;
}

// An empty thumbnail marks a video as still lacking previews; set_previews() with a non-empty
// image takes it off this list. Unavailable videos are skipped, the newest additions come first,
// and the id settles equal times so that the order is stable.
Result<std::vector<ScanRow>> rows_without_previews(const core::Context& ctx,
                                                   database::Database& db) {
  static const std::string kSql = fmt::format(
      "SELECT {} FROM videos WHERE thumbnail='' AND unavailable=0 ORDER BY added_at "
      "DESC, id",
      kScanRowColumns);
  std::vector<ScanRow> rows;
  TELVARO_TRY(db.read_session(ctx).query(
      kSql, {}, [&](const Row& row) { rows.push_back(scan_row_of(row)); }));
  return rows;
}

// An id without a row is absent from the map, while a video whose hash is empty is present with an
// empty string. Callers have to tell the two apart.
Result<std::unordered_map<std::int64_t, std::string>> hashes_of(const core::Context& ctx,
                                                                database::Database& db,
                                                                std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, std::string> hashes;
  auto session = db.read_session(ctx);
  // One small query per id runs over the same session, which avoids building a statement whose
  // length depends on the number of ids.
  for (std::int64_t id : ids) {
    const Value params[] = {id};
    TELVARO_TRY(session.query("SELECT hash FROM videos WHERE id=?", params,
                              [&](const Row& row) { hashes.insert_or_assign(id, row.text(0)); }));
  }
  return hashes;
}

// Ignored failures are left out, so to the caller such a path looks as if it had not failed. fn
// runs while the read session is open.
Result<void> each_scan_failure(const core::Context& ctx, database::Database& db,
                               const std::function<void(ScanFailure&&)>& fn) {
  static const std::string kSql =
      fmt::format("SELECT {} FROM scan_errors WHERE ignored=0", kFailureColumns);
  return db.read_session(ctx).query(kSql, {}, [&](const Row& row) { fn(failure_of(row)); });
}

// Uses the same filter as each_scan_failure(): an empty optional can mean that there is no failure
// or that it is ignored.
Result<std::optional<ScanFailure>> scan_failure(const core::Context& ctx, database::Database& db,
                                                std::string_view path) {
  static const std::string kSql =
      fmt::format("SELECT {} FROM scan_errors WHERE path=? AND ignored=0", kFailureColumns);
  std::optional<ScanFailure> found;
  const Value params[] = {path};
  TELVARO_TRY(
      db.read_session(ctx).query(kSql, params, [&](const Row& row) { found = failure_of(row); }));
  return found;
}

// One row is kept per path, holding the latest failure. A repeated failure resets ignored to 0, so
// an entry dismissed earlier shows up again in the counts and in each_scan_failure(). The folder
// column is not touched when the row exists.
Result<void> record_failure(const core::Context& ctx, database::Database& db,
                            const ScanFailure& f) {
  TELVARO_TRY(db.execute(ctx,
                         "INSERT INTO scan_errors(path,error,failed_at,size,modified_at,ignored) "
                         "VALUES(?,?,?,?,?,0) ON CONFLICT(path) DO UPDATE SET "
                         "error=excluded.error,failed_at=excluded.failed_at,size=excluded.size,"
                         "modified_at=excluded.modified_at,ignored=0",
                         {f.path, f.error, f.failed_at, f.size, f.modified_at}));
  return {};
}

// Removes the row whether it is ignored or not. A path without a failure is no error, so there is
// no need to look first.
Result<void> forget_failure(const core::Context& ctx, database::Database& db,
                            std::string_view path) {
  TELVARO_TRY(db.execute(ctx, "DELETE FROM scan_errors WHERE path=?", {path}));
  return {};
}

// Storing an empty image puts the video back among rows_without_previews(), unless it is
// unavailable.
Result<void> set_previews(const core::Context& ctx, database::Database& db, std::int64_t id,
                          std::string_view first_image) {
  TELVARO_TRY(db.execute(ctx, "UPDATE videos SET thumbnail=? WHERE id=?", {first_image, id}));
  return {};
}

// Fills gaps without overwriting: a text is replaced only while empty, and a year or rating only
// while 0. The title changes only if it still equals name_title and the new one is not empty. With
// name_title "film.2010" and m.title "Film", a row titled "film.2010" becomes "Film", but one
// titled "My film" is kept.
Result<void> fill_described(const core::Context& ctx, database::Database& db, std::int64_t id,
                            std::string_view name_title, const ImportedMetadata& m) {
  const std::string_view title = m.title;
  // Plain question marks are bound in order, so a value used twice is listed twice. The title
  // takes three places: name_title for the comparison, then the new title for the test and again
  // for the result. Adding a column means adding its values here at the matching place.
  const Value params[] = {name_title,
                          title,
                          title,
                          std::string_view(m.description),
                          std::string_view(m.tags),
                          std::int64_t{m.year},
                          std::string_view(m.genres),
                          m.rating,
                          std::string_view(m.external_ids),
                          std::string_view(m.external_ids),
                          std::string_view(m.anidb_json),
                          std::string_view(m.anidb_json),
                          id};
  // The two JSON columns treat '{}' as empty as well, on both sides: such a stored value may be
  // replaced, but such a new value replaces nothing. The conditions read the row as it was before
  // the update, so the order of the assignments does not matter.
  TELVARO_TRY(
      db.execute(ctx,
                 "UPDATE videos SET "
                 "title=CASE WHEN title=? AND ?<>'' THEN ? ELSE title END,"
                 "description=CASE WHEN description='' THEN ? ELSE description END,"
                 "tags=CASE WHEN tags='' THEN ? ELSE tags END,"
                 "year=CASE WHEN year=0 THEN ? ELSE year END,"
                 "genres=CASE WHEN genres='' THEN ? ELSE genres END,"
                 "rating=CASE WHEN rating=0 THEN ? ELSE rating END,"
                 "external_ids=CASE WHEN external_ids IN ('','{}') AND ? NOT IN ('','{}') THEN ? "
                 "ELSE external_ids END,"
                 "anidb_json=CASE WHEN anidb_json IN ('','{}') AND ? NOT IN ('','{}') THEN ? "
                 "ELSE anidb_json END "
                 "WHERE id=?",
                 params));
  return {};
}

// A stored time of 0 differs from any real modification time, so a comparison with the file finds
// it changed. Nothing else in the rows is lost, and the separate key_frames table is not touched.
Result<void> mark_all_changed(const core::Context& ctx, database::Database& db) {
  TELVARO_TRY(db.execute(ctx, "UPDATE videos SET modified_at=0"));
  return {};
}

// Either the whole batch is stored or none of it: the first error leaves the callback and fails
// the transaction. The displayed title is not among the columns, so it stays as it is, and an id
// whose row has gone is passed over.
Result<void> reparse_names(const core::Context& ctx, database::Database& db,
                           std::span<const NameUpdate> batch) {
  if (batch.empty()) return {};
  return db.session(ctx).immediate_transaction([&](database::Session& s) -> Result<void> {
    for (const auto& update : batch) {
      const auto& p = update.parsed;
      const Value params[] = {p.parsed_series,
                              std::int64_t{p.parsed_season},
                              std::int64_t{p.parsed_episode},
                              p.release_group,
                              p.detected_quality,
                              p.episode_title,
                              p.parsed_title,
                              std::int64_t{p.parsed_year},
                              update.id};
      TELVARO_TRY(
          s.execute("UPDATE videos SET parsed_series=?,parsed_season=?,parsed_episode=?,"
                    "release_group=?,detected_quality=?,episode_title=?,parsed_title=?,"
                    "parsed_year=? WHERE id=?",
                    params));
    }
    return {};
  });
}

// Gives existing rows a new path while keeping their id, and with it what is stored under that id.
// The result holds positions in batch, not ids: if items 0 and 2 of three are updated and item 1
// is refused, it is {0, 2}, and the caller handles item 1 in another way.
Result<std::vector<std::size_t>> move_rows(const core::Context& ctx, database::Database& db,
                                           std::span<const RowMove> batch) {
  std::vector<std::size_t> stored;
  if (batch.empty()) return stored;
  TELVARO_TRY(db.session(ctx).immediate_transaction([&](database::Session& s) -> Result<void> {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const RowMove& move = batch[i];
      std::string filename, title;
      const Value id[] = {move.id};
      // The current name and title are read inside the transaction, so the title decision below
      // rests on the row that is about to be updated.
      auto found =
          s.query_one("SELECT filename,title FROM videos WHERE id=?", id, [&](const Row& r) {
            filename = r.text(0);
            title = r.text(1);
          });
      // A row that has gone is skipped like any failure that leaves the transaction alive; a lost
      // batch has to stop here, as later updates would run outside it.
      if (!found) {
        if (batch_lost(s, found.error())) return core::fail(found.error());
        continue;
      }
      const std::string new_name(core::base_name(move.path));
      // A title the user or an online source set is kept; the one taken from the old file name
      // follows the new name (a renamed file usually fixes exactly that name).
      if (title == title_of_name(filename)) title = title_of_name(new_name);
      const auto& p = move.parsed;
      const Value params[] = {move.path,
                              new_name,
                              title,
                              move.size,
                              move.modified_at,
                              p.parsed_series,
                              std::int64_t{p.parsed_season},
                              std::int64_t{p.parsed_episode},
                              p.release_group,
                              p.detected_quality,
                              p.episode_title,
                              p.parsed_title,
                              std::int64_t{p.parsed_year},
                              move.id};
      // A failed update (a row for the new path appeared meanwhile) leaves this file to the
      // usual steps; the others of the batch still move.
      auto updated = s.execute(
          "UPDATE videos SET path=?,filename=?,title=?,size=?,modified_at=?,parsed_series=?,"
          "parsed_season=?,parsed_episode=?,release_group=?,detected_quality=?,episode_title=?,"
          "parsed_title=?,parsed_year=? WHERE id=?",
          params);
      if (!updated) {
        if (batch_lost(s, updated.error())) return core::fail(updated.error());
        continue;
      }
      // The index is recorded only when a row was really written, as an update that matches
      // nothing is no error.
      if (*updated == 1) stored.push_back(i);
    }
    return {};
  }));
  return stored;
}

// An id ends in one of three ways: deleted and listed in removed, refused by the database and
// listed with its error, or already gone and in neither list. One refusal does not stop the
// others.
Result<Removal> remove_rows(const core::Context& ctx, database::Database& db,
                            std::span<const std::int64_t> ids) {
  Removal removal;
  if (ids.empty()) return removal;
  TELVARO_TRY(db.session(ctx).immediate_transaction([&](database::Session& s) -> Result<void> {
    for (std::int64_t id : ids) {
      const Value params[] = {id};
      auto deleted = s.execute("DELETE FROM videos WHERE id=?", params);
      if (!deleted) {
        // Carrying on after a lost transaction would commit later deletions one by one and report
        // earlier ones that were undone.
        if (batch_lost(s, deleted.error())) return core::fail(deleted.error());
        removal.refused.emplace_back(id, deleted.error());
      } else if (*deleted > 0) {
        removal.removed.push_back(id);
      }
    }
    return {};
  }));
  return removal;
}

// Sets the flag in either direction, for all ids or for none. Rows keep their other data, so a
// video that comes back needs no more than the flag cleared; remove_unavailable() is what deletes
// them.
Result<void> mark_unavailable(const core::Context& ctx, database::Database& db,
                              std::span<const std::int64_t> ids, bool unavailable) {
  if (ids.empty()) return {};
  return db.session(ctx).immediate_transaction([&](database::Session& s) -> Result<void> {
    for (std::int64_t id : ids) {
      const Value params[] = {std::int64_t{unavailable ? 1 : 0}, id};
      TELVARO_TRY(s.execute("UPDATE videos SET unavailable=? WHERE id=?", params));
    }
    return {};
  });
}

// Deletes and reports in one statement, so no row can change between being listed and being
// removed. The thumbnail is returned because it can no longer be looked up once the row has gone.
// If the transaction fails, the caller gets the error and no list.
Result<std::vector<RemovedRow>> remove_unavailable(const core::Context& ctx,
                                                   database::Database& db) {
  std::vector<RemovedRow> removed;
  TELVARO_TRY(db.session(ctx).immediate_transaction([&](database::Session& s) -> Result<void> {
    removed.clear();  // a retried transaction starts again
    return s.query("DELETE FROM videos WHERE unavailable=1 RETURNING id,thumbnail", {},
                   [&](const Row& row) {
                     removed.push_back(RemovedRow{row.int64(0), row.text(1)});
                   });
  }));
  return removed;
}

Result<std::vector<std::string>> mount_points(const core::Context& ctx, database::Database& db) {
  std::vector<std::string> paths;
  TELVARO_TRY(db.read_session(ctx).query("SELECT path FROM mount_points", {},
                                         [&](const Row& row) { paths.push_back(row.text(0)); }));
  return paths;
}

// The state is the presence of a row with exactly this value; a missing row or another value gives
// false. mount_points_learned() ends the state by deleting the row.
Result<bool> mount_points_inherited(const core::Context& ctx, database::Database& db) {
  bool inherited = false;
  TELVARO_TRY(db.read_session(ctx).query(
      "SELECT 1 FROM scan_state WHERE key='mount_points' AND value='inherited'", {},
      [&](const Row&) { inherited = true; }));
  return inherited;
}

// Deletes by key alone, whatever the value, and may be repeated without harm.
Result<void> mount_points_learned(const core::Context& ctx, database::Database& db) {
  TELVARO_TRY(db.execute(ctx, "DELETE FROM scan_state WHERE key='mount_points'"));
  return {};
}

// Additions run before removals, so a path in both lists ends up forgotten. Both lists share one
// transaction, and a reader sees either the old set or the new one. With nothing to change, no
// write transaction is opened.
Result<void> change_mount_points(const core::Context& ctx, database::Database& db,
                                 std::span<const std::string> add,
                                 std::span<const std::string> forget) {
  if (add.empty() && forget.empty()) return {};
  return db.session(ctx).immediate_transaction([&](database::Session& s) -> Result<void> {
    for (const std::string& path : add) {
      const Value params[] = {std::string_view(path)};
      // A path that is already known is skipped and does not fail the batch.
      TELVARO_TRY(s.execute("INSERT OR IGNORE INTO mount_points(path) VALUES(?)", params));
    }
    for (const std::string& path : forget) {
      const Value params[] = {std::string_view(path)};
      TELVARO_TRY(s.execute("DELETE FROM mount_points WHERE path=?", params));
    }
    return {};
  });
}

// The caller's gone decides for every recorded path, including ignored entries and folders. It
// runs after the reading is finished and before the transaction begins, so slow checks hold
// neither of them.
Result<std::int64_t> remove_gone_failures(const core::Context& ctx, database::Database& db,
                                          const std::function<bool(std::string_view)>& gone) {
  // Collected first: the connection is held while rows are read.
  std::vector<std::string> paths;
  TELVARO_TRY(db.query(ctx, "SELECT path FROM scan_errors", {},
                       [&](const Row& row) { paths.push_back(row.text(0)); }));
  // Keeps just the paths reported as gone; from here on the list is what will be deleted.
  std::erase_if(paths, [&](const std::string& path) { return !gone(path); });
  if (paths.empty()) return 0;
  auto session = db.session(ctx);
  TELVARO_TRY(session.transaction([&](database::Session& s) -> Result<void> {
    for (const std::string& path : paths) {
      const database::Value params[] = {std::string_view(path)};
      if (auto deleted = s.execute("DELETE FROM scan_errors WHERE path=?", params); !deleted) {
        return core::fail(deleted.error());
      }
    }
    return {};
  }));
  // Counts the paths judged gone, not the rows deleted, so an entry that someone else removed in
  // between is still included.
  return static_cast<std::int64_t>(paths.size());
}

namespace {
// One folder a line: a folder name with a line feed in it costs at most one more scan.
constexpr std::string_view kWalkedKey = "walked_libraries";
}  // namespace

// A missing key and an empty stored text both give an empty list, so the caller cannot tell them
// apart.
Result<std::vector<std::string>> walked_libraries(const core::Context& ctx,
                                                  database::Database& db) {
  std::vector<std::string> folders;
  TELVARO_TRY(
      db.query(ctx, "SELECT value FROM scan_state WHERE key=?", {kWalkedKey}, [&](const Row& row) {
        // The view is used only inside the callback, and emplace_back copies each piece into a
        // string of its own.
        std::string_view text = row.text_view(0);
        while (!text.empty()) {
          const auto lf = text.find('\n');
          folders.emplace_back(text.substr(0, lf));
          // The last piece has no line feed and needs its own case: npos + 1 wraps to 0, which
          // would take the same text again and never end. For "/a\n/b" the first pass yields "/a"
          // and leaves "/b", and the second yields "/b" and leaves nothing.
          text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        }
      }));
  return folders;
}

// Replaces the whole list, so folders missing from the argument are forgotten. The separator
// stands between entries, which is the form walked_libraries() splits again.
Result<void> remember_walked_libraries(const core::Context& ctx, database::Database& db,
                                       const std::vector<std::string>& folders) {
  std::string text;
  for (const auto& folder : folders) {
    if (!text.empty()) text += '\n';
    text += folder;
  }
  TELVARO_TRY(db.execute(ctx,
                         "INSERT INTO scan_state(key,value) VALUES(?,?) ON CONFLICT(key) DO "
                         "UPDATE SET value=excluded.value",
                         {kWalkedKey, std::string_view(text)}));
  return {};
}

// Makes the stored folder failures match the given list: entries no longer reported are deleted,
// and the others are inserted or updated. Failures of files are left alone unless a folder failure
// has the same path.
Result<void> replace_walk_failures(const core::Context& ctx, database::Database& db,
                                   const std::vector<WalkFailure>& failures, std::int64_t now) {
  // Collected first: the connection is held while rows are read.
  std::vector<std::string> before;
  TELVARO_TRY(db.query(ctx, "SELECT path FROM scan_errors WHERE folder=1", {},
                       [&](const Row& row) { before.push_back(row.text(0)); }));
  // Drops the paths that still fail, so that before ends up holding just the folders that can be
  // read again.
  std::erase_if(before, [&](const std::string& path) {
    return std::any_of(failures.begin(), failures.end(),
                       [&](const WalkFailure& f) { return f.path == path; });
  });
  // The common case of no failures, before or now, ends without opening a transaction.
  if (before.empty() && failures.empty()) return {};
  auto session = db.session(ctx);
  return session.transaction([&](database::Session& s) -> Result<void> {
    for (const std::string& path : before) {
      const database::Value params[] = {std::string_view(path)};
      // The folder test protects a row that has meanwhile been rewritten as a file's failure under
      // the same path.
      TELVARO_TRY(s.execute("DELETE FROM scan_errors WHERE path=? AND folder=1", params));
    }
    for (const WalkFailure& f : failures) {
      // Written only when it is new or reads differently: a scan that finds the same folders
      // unreadable writes nothing.
      const database::Value params[] = {std::string_view(f.path), std::string_view(f.error), now};
      // An unchanged error keeps its row, with the first failed_at and the ignored mark. If the
      // text differs, error and folder are updated, but failed_at and ignored still keep their
      // values. A file's failure with the same path is turned into a folder's even when the text
      // is equal.
      TELVARO_TRY(
          s.execute("INSERT INTO scan_errors(path,error,failed_at,size,modified_at,ignored,folder) "
                    "VALUES(?,?,?,0,0,0,1) ON CONFLICT(path) DO UPDATE SET error=excluded.error,"
                    "folder=1 WHERE scan_errors.error<>excluded.error OR scan_errors.folder<>1",
                    params));
    }
    return {};
  });
}

}  // namespace telvaro::library
