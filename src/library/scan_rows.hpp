#pragma once
// The catalogue as a scan reads and changes it: every statement a scan runs on `videos` and
// `scan_errors`. The reads of the whole table and the look-ups of one file take a read-only
// connection, so they never hold the writer that a player's progress report is waiting for;
// every write is one short statement, or one transaction over a batch the caller bounds.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "filenameparser/filenameparser.hpp"
#include "library/library.hpp"

namespace telvaro::library {

// What a scan knows of a catalogued file.
struct ScanRow {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  double duration = 0;
  std::string thumbnail;  // the first preview image; empty for none
  filenameparser::ParsedName parsed;
  bool unavailable = false;   // marked as on a drive that is not connected
  double video_duration = 0;  // of the video stream alone; 0 when unknown
  std::int64_t added_at = 0;
};

// Every row, handed to `fn` one at a time while a read-only connection is held (`fn` must not
// use the database).
core::Result<void> each_scan_row(const core::Context& ctx, database::Database& db,
                                 const std::function<void(ScanRow&&)>& fn);
// The row of the file at `path`, or nothing.
core::Result<std::optional<ScanRow>> scan_row(const core::Context& ctx, database::Database& db,
                                              std::string_view path);
// The rows without preview images that are not marked as on a drive that is not connected,
// in the library page's order (newest first).
core::Result<std::vector<ScanRow>> rows_without_previews(const core::Context& ctx,
                                                         database::Database& db);
// The stored quick hash of each of the rows `ids` that exist ("" where none was computed).
core::Result<std::unordered_map<std::int64_t, std::string>> hashes_of(
    const core::Context& ctx, database::Database& db, std::span<const std::int64_t> ids);

// A remembered failure of a file, as the file was when it failed.
struct ScanFailure {
  std::string path;
  std::string error;
  std::int64_t failed_at = 0;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
};
// Every failure that is not ignored, handed to `fn` as each_scan_row does.
core::Result<void> each_scan_failure(const core::Context& ctx, database::Database& db,
                                     const std::function<void(ScanFailure&&)>& fn);
// The failure of the file at `path` that is not ignored, or nothing.
core::Result<std::optional<ScanFailure>> scan_failure(const core::Context& ctx,
                                                      database::Database& db,
                                                      std::string_view path);
// Remembers the failure, replacing what was remembered of the file (an ignored one is no longer
// ignored: the file has failed again).
core::Result<void> record_failure(const core::Context& ctx, database::Database& db,
                                  const ScanFailure& failure);
core::Result<void> forget_failure(const core::Context& ctx, database::Database& db,
                                  std::string_view path);
// Deletes the scan failures (ignored ones too) of the files that `gone` says no longer exist,
// so that the problems list does not keep files that were deleted or moved; gives how many.
// `gone` is asked once per failure, while no statement runs.
core::Result<std::int64_t> remove_gone_failures(
    const core::Context& ctx, database::Database& db,
    const std::function<bool(std::string_view path)>& gone);

// Records that the video's preview images are made, by the path of the first.
core::Result<void> set_previews(const core::Context& ctx, database::Database& db, std::int64_t id,
                                std::string_view first_image);
// Fills the descriptive columns of the video from an NFO file found beside it, each only while
// it holds what the scan gave it (a title still the one taken from the file name
// `name_title`, an empty text, a year or rating of 0, no external identifiers or AniDB
// record) and the file has a value for it: what the user or an online source set is kept.
// Decided in the statement itself, so an edit made meanwhile is never overwritten.
core::Result<void> fill_described(const core::Context& ctx, database::Database& db, std::int64_t id,
                                  std::string_view name_title, const ImportedMetadata& found);
// Every file counts as changed on the next scan.
core::Result<void> mark_all_changed(const core::Context& ctx, database::Database& db);

// What a file's name now tells of a row.
struct NameUpdate {
  std::int64_t id = 0;
  filenameparser::ParsedName parsed;
};
// Rewrites the parsed names of the batch in one transaction: all of them or, on a failure,
// none.
core::Result<void> reparse_names(const core::Context& ctx, database::Database& db,
                                 std::span<const NameUpdate> batch);

// A row given the file that its vanished file has become.
struct RowMove {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  filenameparser::ParsedName parsed;  // of the new name
};
// Gives each row of the batch its new path, file name, size, time and parsed name (and the
// title of the new name while its title is still the one taken from the old name), in one
// transaction. Returns the moves that were stored, as indexes into the batch; a move that could
// not be stored (a row for the new path appeared meanwhile, or the row is gone) is left out.
core::Result<std::vector<std::size_t>> move_rows(const core::Context& ctx, database::Database& db,
                                                 std::span<const RowMove> batch);

// What became of a batch of rows to remove.
struct Removal {
  std::vector<std::int64_t> removed;                          // the ids whose rows are gone
  std::vector<std::pair<std::int64_t, core::Error>> refused;  // the rows that are still there
};
// Deletes the rows of the batch in one transaction and tells which are gone. A failure of the
// whole batch (its transaction could not be kept or committed) leaves every row in place.
core::Result<Removal> remove_rows(const core::Context& ctx, database::Database& db,
                                  std::span<const std::int64_t> ids);

// Marks the rows `ids` as on a drive that is not connected (or, with false, as available again),
// in one transaction.
core::Result<void> mark_unavailable(const core::Context& ctx, database::Database& db,
                                    std::span<const std::int64_t> ids, bool unavailable);

// A row deleted with its preview image, for the caller to delete the image files.
struct RemovedRow {
  std::int64_t id = 0;
  std::string thumbnail;
};
// Deletes every row marked as on a drive that is not connected, in one transaction; gives the
// rows deleted.
core::Result<std::vector<RemovedRow>> remove_unavailable(const core::Context& ctx,
                                                         database::Database& db);

// The folders remembered as mount points of their own (a device other than their parent's)
// that held videos, by absolute path.
core::Result<std::vector<std::string>> mount_points(const core::Context& ctx,
                                                    database::Database& db);
// Whether the catalogue comes from a release that knew no mount points and kept the rows of
// empty folders instead, so that the next scan is to take those folders for mount points.
core::Result<bool> mount_points_inherited(const core::Context& ctx, database::Database& db);
// The scan has taken them: the mount points are known from now on.
core::Result<void> mount_points_learned(const core::Context& ctx, database::Database& db);
// Remembers the folders `add` as mount points and forgets the folders `forget`, in one
// transaction.
core::Result<void> change_mount_points(const core::Context& ctx, database::Database& db,
                                       std::span<const std::string> add,
                                       std::span<const std::string> forget);

// The title a newly found file gets: its file name without the extension.
std::string title_of_name(std::string_view filename);

// The library folders (as configured, cleaned) that the last scan to end walked completely,
// and storing them at the end of a scan. Start-up scans a configured folder missing here.
core::Result<std::vector<std::string>> walked_libraries(const core::Context& ctx,
                                                        database::Database& db);
core::Result<void> remember_walked_libraries(const core::Context& ctx, database::Database& db,
                                             const std::vector<std::string>& folders);

// Puts the walk failures of a scan that walked every library folder in the problems list in
// place of those of earlier scans: one that stays keeps its ignored mark and first time, one
// that is gone (the folder can be read again, or is no library folder any more) leaves it.
core::Result<void> replace_walk_failures(const core::Context& ctx, database::Database& db,
                                         const std::vector<WalkFailure>& failures,
                                         std::int64_t now);

}  // namespace telvaro::library
