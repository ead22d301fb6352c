// Per-video write operations and the reports over the whole catalogue.

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/duration.hpp"
#include "core/text.hpp"
#include "library/library.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;

namespace {

// A text as a bound value that is never NULL, also for a view without data.
std::string_view not_null(std::string_view text) {
  // A default-constructed view and one made from "" both have size 0; the data pointer alone tells
  // them apart, so the test is on the pointer and not on empty().
  return text.data() == nullptr ? std::string_view("") : text;
}

// The sum of doubles rounded once, at the end, as exact arithmetic would give it: the running
// total is kept as a few non-overlapping parts (Shewchuk's algorithm), so the total does not
// depend on the order of the rows nor lose the small values beside the large ones.
class ExactSum {
 public:
  // Each pass adds x to one part, keeps the rounding error as a smaller part and carries the
  // rounded sum on. Adding 1e16, 1 and -1e16 leaves the parts {1, 0}, so value() gives 1 where
  // plain doubles would give 0.
  void add(double x) {
    if (!std::isfinite(x)) {
      special_ += x;
      return;
    }
    std::size_t kept = 0;
    for (double y : partials_) {
      // The error term below is exact only when the larger magnitude stands first.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      // Writing into the vector being read is sound because kept never passes the element already
      // copied to y.
      if (lo != 0) partials_[kept++] = lo;
      x = hi;
    }
    // The carried sum goes last, which keeps the parts in rising order of magnitude; value()
    // relies on that order.
    partials_.resize(kept);
    partials_.push_back(x);
  }

  double value() const {
    // Once an infinity or NaN has come in, the finite parts no longer matter. Infinities of both
    // signs have already become NaN in special_.
    if (special_ != 0 || std::isnan(special_)) return special_;
    std::size_t n = partials_.size();
    if (n == 0) return 0;
    // Adds from the largest part down and stops at the first inexact step: the parts left are too
    // small to change hi, except to settle a tie.
    double hi = partials_[--n];
    double lo = 0;
    while (n > 0) {
      const double x = hi;
      const double y = partials_[--n];
      hi = x + y;
      lo = y - (hi - x);
      if (lo != 0) break;
    }
    // Half-way cases round to even, as the exact sum of the remaining parts decides.
    if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
      // Doubling lo and adding it without error shows that lo was exactly half a step. For the
      // parts {2^-60, 1, 1e16}, hi is 1e16 and lo is 1; the tiny part left points the same way, so
      // the result becomes 1e16+2.
      const double y = lo * 2;
      const double x = hi + y;
      if (y == x - hi) hi = x;
    }
    return hi;
  }

 private:
  std::vector<double> partials_;
  double special_ = 0;  // infinities and NaN, which the parts cannot hold
};

}  // namespace

// A position below the peek limit leaves both the stored position and last_played as they were.
// The watched flag can be set here but not cleared: an absent or false argument keeps the old
// value. With a duration of 0 neither share applies, so the position is stored as given and the
// argument alone can mark the video.
Result<void> Service::update_progress(const core::Context& ctx, std::int64_t id, double position,
                                      std::optional<bool> watched) const {
  // ?1 position, ?2 now, ?3 the watched flag, ?4 id, then the shares of peek_limit and
  // kWatchedShare; the peek test is peek_limit(duration) written in SQL.
  constexpr std::string_view kSql =
      "UPDATE videos SET "
      "playback_position=CASE WHEN duration>0 AND ?1<MIN(?5,duration*?6) "
      "THEN playback_position ELSE ?1 END,"
      "last_played=CASE WHEN duration>0 AND ?1<MIN(?5,duration*?6) THEN last_played ELSE ?2 END,"
      "watched=CASE WHEN ?3 OR (duration>0 AND ?1>duration*?7) THEN 1 ELSE watched END "
      "WHERE id=?4";
  auto changed = TELVARO_TRY(
      db_.execute(ctx, kSql,
                  {position, core::unix_now(), std::int64_t{watched.value_or(false) ? 1 : 0}, id,
                   kPeekSeconds, kPeekShare, kWatchedShare}));
  // SQLite counts a matched row even when each CASE kept its old value, so 0 means that the id has
  // no row.
  if (changed == 0) return core::fail(core::no_rows_error());
  return {};
}

// Clearing the flag also rewinds a position past the watched share; otherwise playback resumed
// from there would report progress that marks the video watched again. An earlier position
// survives, as does any position when the duration is unknown or the flag is being set.
Result<void> Service::set_watched(const core::Context& ctx, std::int64_t id, bool watched) const {
  auto changed = TELVARO_TRY(db_.execute(
      ctx,
      "UPDATE videos SET watched=?1,playback_position=CASE WHEN ?1=0 AND duration>0 AND "
      "playback_position>duration*?2 THEN 0 ELSE playback_position END WHERE id=?3",
      {std::int64_t{watched ? 1 : 0}, kWatchedShare, id}));
  if (changed == 0) return core::fail("video not found", core::ErrorKind::not_found);
  return {};
}

// Size and modification time are part of the lookup, so times stored for an earlier state of the
// file are not returned. An empty optional means that nothing matches; an error means that the
// read failed.
Result<std::optional<std::string>> Service::key_frames(const core::Context& ctx, std::int64_t id,
                                                       std::int64_t size,
                                                       std::int64_t modified_at) const {
  std::optional<std::string> times;
  auto session = db_.read_session(ctx);
  const database::Value params[] = {id, size, modified_at};
  auto read = session.query_one(
      "SELECT times FROM key_frames WHERE video_id=? AND size=? AND modified_at=?", params,
      [&](const database::Row& row) { times = row.text(0); });
  // A missing row is the ordinary miss here and must not reach the caller as an error.
  if (!read && !read.error().is(core::ErrorKind::not_found)) return core::fail(read.error());
  return times;
}

Result<void> Service::store_key_frames(const core::Context& ctx, std::int64_t id, std::int64_t size,
                                       std::int64_t modified_at, std::string_view times) const {
  // Selecting the id from videos makes an unknown video insert nothing, which shows as a count of
  // 0. The conflict clause keeps one row per video, replacing the times together with the size and
  // time that key_frames() compares.
  auto changed = TELVARO_TRY(db_.execute(
      ctx,
      "INSERT INTO key_frames(video_id,size,modified_at,times) SELECT id,?2,?3,?4 FROM videos "
      "WHERE id=?1 ON CONFLICT(video_id) DO UPDATE SET size=excluded.size,"
      "modified_at=excluded.modified_at,times=excluded.times",
      {id, size, modified_at, std::string(times)}));
  if (changed == 0) return core::fail("video not found", core::ErrorKind::not_found);
  return {};
}

Result<void> Service::toggle_favorite(const core::Context& ctx, std::int64_t id) const {
  // The flip happens inside the statement, so no separate read can go stale between reading and
  // writing.
  auto changed =
      TELVARO_TRY(db_.execute(ctx, "UPDATE videos SET favorite=1-favorite WHERE id=?", {id}));
  if (changed == 0) return core::fail("video not found", core::ErrorKind::not_found);
  return {};
}

// Edited texts are trimmed and replace the old ones even when empty. An id without a row is not
// reported, unlike in set_watched().
Result<void> Service::update_metadata(const core::Context& ctx, std::int64_t id,
                                      std::string_view title, std::string_view description,
                                      std::string_view tags) const {
  TELVARO_TRY(db_.execute(ctx, "UPDATE videos SET title=?,description=?,tags=? WHERE id=?",
                          {core::trim(title), core::trim(description), core::trim(tags), id}));
  return {};
}

// Returns the row to the never played state: last_played becomes NULL, which set_watched() leaves
// alone.
Result<void> Service::reset_progress(const core::Context& ctx, std::int64_t id) const {
  TELVARO_TRY(db_.execute(
      ctx, "UPDATE videos SET playback_position=0,last_played=NULL,watched=0 WHERE id=?", {id}));
  return {};
}

Result<void> Service::set_poster(const core::Context& ctx, std::int64_t id,
                                 std::string_view path) const {
  TELVARO_TRY(db_.execute(ctx, "UPDATE videos SET poster=? WHERE id=?", {path, id}));
  return {};
}

// Empty values overwrite too, stored as '' and not NULL, so comparisons such as external_ids IN
// ('','{}') keep working. Tags are left alone.
Result<void> Service::set_online_metadata(const core::Context& ctx, std::int64_t id,
                                          std::string_view title, std::string_view description,
                                          std::string_view external_ids) const {
  TELVARO_TRY(db_.execute(ctx, "UPDATE videos SET title=?,description=?,external_ids=? WHERE id=?",
                          {not_null(title), not_null(description), not_null(external_ids), id}));
  return {};
}

// Takes the same path as set_online_metadata() but replaces anidb_json as well, in one statement,
// so the two sets of data change together.
Result<void> Service::set_anidb_metadata(const core::Context& ctx, std::int64_t id,
                                         std::string_view title, std::string_view description,
                                         std::string_view external_ids,
                                         std::string_view anidb_json) const {
  TELVARO_TRY(db_.execute(
      ctx, "UPDATE videos SET title=?,description=?,external_ids=?,anidb_json=? WHERE id=?",
      {not_null(title), not_null(description), not_null(external_ids), not_null(anidb_json), id}));
  return {};
}

// Overwrites these columns unconditionally, with empty texts and zeros too. fill_described() is
// the counterpart that keeps what is already filled in.
Result<void> Service::import_metadata(const core::Context& ctx, std::int64_t id,
                                      const ImportedMetadata& m) const {
  TELVARO_TRY(db_.execute(
      ctx,
      "UPDATE videos SET title=?,description=?,tags=?,external_ids=?,"
      "anidb_json=?,year=?,genres=?,rating=? WHERE id=?",
      {std::string_view(m.title), std::string_view(m.description), std::string_view(m.tags),
       std::string_view(m.external_ids), std::string_view(m.anidb_json), std::int64_t{m.year},
       std::string_view(m.genres), m.rating, id}));
  return {};
}

// No order is asked for, so callers must not rely on one.
Result<std::vector<std::int64_t>> Service::ids(const core::Context& ctx) const {
  std::vector<std::int64_t> ids;
  TELVARO_TRY(db_.read(ctx, "SELECT id FROM videos", {},
                       [&](const Row& row) { ids.push_back(row.int64(0)); }));
  return ids;
}

// Ignored entries are included and carry their flag, whereas stats() counts just the others.
// Failures of folders are listed along with those of files.
Result<std::vector<Problem>> Service::problems(const core::Context& ctx) const {
  std::vector<Problem> problems;
  TELVARO_TRY(db_.read(ctx,
                       "SELECT path,error,failed_at,size,ignored FROM scan_errors ORDER BY "
                       "failed_at DESC",
                       {}, [&](const Row& row) {
                         problems.push_back(Problem{
                             .path = row.text(0),
                             .error = row.text(1),
                             .failed_at = row.int64(2),
                             .size = row.int64(3),
                             .ignored = row.int64(4) != 0,
                         });
                       }));
  return problems;
}

// Reads the rows that replace_walk_failures() maintains, ignored ones included.
Result<std::vector<WalkFailure>> Service::walk_failures(const core::Context& ctx) const {
  std::vector<WalkFailure> out;
  TELVARO_TRY(db_.read(ctx, "SELECT path,error FROM scan_errors WHERE folder=1 ORDER BY path", {},
                       [&](const Row& row) {
                         out.push_back({row.text(0), row.text(1)});
                       }));
  return out;
}

// The row stays, so that the choice is remembered; record_failure() clears the mark when the same
// path fails again.
Result<void> Service::ignore_problem(const core::Context& ctx, std::string_view path) const {
  TELVARO_TRY(db_.execute(ctx, "UPDATE scan_errors SET ignored=1 WHERE path=?", {path}));
  return {};
}

// Ignored rows survive, since deleting them would lose the mark.
Result<void> Service::clear_problems(const core::Context& ctx) const {
  TELVARO_TRY(db_.execute(ctx, "DELETE FROM scan_errors WHERE ignored=0"));
  return {};
}

Result<library::Stats> Service::stats(const core::Context& ctx) const {
  // One pass over the narrow index that holds every column read here (idx_videos_stats), a
  // fraction of the table's size; the sums are taken here rather than by seven aggregates.
  std::int64_t videos = 0, bytes = 0, watched = 0, favorites = 0, four_k = 0, full_hd = 0;
  bool overflow = false;
  ExactSum duration;
  library::Stats stats;
  auto session = db_.read_session(ctx);
  TELVARO_TRY(session.query(
      "SELECT width,watched,favorite,size,duration FROM videos", {}, [&](const Row& row) {
        const std::int64_t width = row.int64(0);
        ++videos;
        // The builtin stores the wrapped sum and returns true on overflow. The flag gathers this
        // over the rows, and the check after the loop turns it into an error.
        overflow |= __builtin_add_overflow(watched, row.int64(1), &watched);
        overflow |= __builtin_add_overflow(favorites, row.int64(2), &favorites);
        overflow |= __builtin_add_overflow(bytes, row.int64(3), &bytes);
        duration.add(row.real(4));
        // The classes do not overlap: a width of 3840 counts as four_k alone, 1920 to 3839 as
        // full_hd, and 1280 as neither.
        if (width >= 3840) {
          ++four_k;
        } else if (width >= 1920) {
          ++full_hd;
        }
      }));
  // As SQL's SUM would have failed.
  if (overflow) return core::fail("integer overflow");
  TELVARO_TRY(session.query_one(
      "SELECT COUNT(*) FROM scan_errors WHERE ignored=0", {},
      [&](const Row& row) { stats.problems = static_cast<std::int32_t>(row.int64(0)); }));
  stats.videos = static_cast<std::int32_t>(videos);
  stats.bytes = bytes;
  stats.duration = duration.value();
  stats.watched = static_cast<std::int32_t>(watched);
  stats.favorites = static_cast<std::int32_t>(favorites);
  stats.four_k = static_cast<std::int32_t>(four_k);
  stats.full_hd = static_cast<std::int32_t>(full_hd);
  return stats;
}

// Videos without a hash are left out, or they would form one false group. The bytes cover every
// copy: three files of 2 GB give a count of 3 and 6 GB. Only the 200 largest groups are returned.
Result<std::vector<Duplicate>> Service::duplicates(const core::Context& ctx) const {
  std::vector<Duplicate> groups;
  TELVARO_TRY(db_.read(
      ctx,
      "SELECT hash,COUNT(*),SUM(size),GROUP_CONCAT(path,char(10)) FROM videos WHERE hash<>'' "
      "GROUP BY hash HAVING COUNT(*)>1 ORDER BY SUM(size) DESC LIMIT 200",
      {}, [&](const Row& row) {
        groups.push_back(Duplicate{
            .hash = row.text(0),
            .count = static_cast<std::int32_t>(row.int64(1)),
            .bytes = row.int64(2),
            .paths = row.text(3),
        });
      }));
  return groups;
}

// ---- JSON forms

void write_json(core::JsonWriter& w, const Problem& p) {
  // The keys are spelled out by hand, so renaming a struct member does not change the JSON, and
  // changing a key here does.
  w.begin_object()
      .field("path", p.path)
      .field("error", p.error)
      .field("failed_at", p.failed_at)
      .field("size", p.size)
      .field("ignored", p.ignored)
      .end_object();
}

void write_json(core::JsonWriter& w, const library::Stats& s) {
  w.begin_object()
      .field("videos", s.videos)
      .field("bytes", s.bytes)
      .field("duration", s.duration)
      .field("watched", s.watched)
      .field("favorites", s.favorites)
      .field("problems", s.problems)
      .field("four_k", s.four_k)
      .field("full_hd", s.full_hd)
      .end_object();
}

// Here paths is one string with a line feed between the entries, as GROUP_CONCAT built it, and not
// a JSON array.
void write_json(core::JsonWriter& w, const Duplicate& d) {
  w.begin_object()
      .field("hash", d.hash)
      .field("count", d.count)
      .field("bytes", d.bytes)
      .field("paths", d.paths)
      .end_object();
}

void write_json(core::JsonWriter& w, const Diagnostic& d) {
  w.begin_object()
      .field("video_id", d.video_id)
      .field("title", d.title)
      .field("path", d.path)
      .field("level", d.level)
      .field("code", d.code)
      .field("message", d.message)
      .field("subject", d.subject)
      .end_object();
}

std::string to_json(const library::Stats& stats) {
  std::string out;
  core::JsonWriter w(out);
  write_json(w, stats);
  return out;
}
std::string to_json(std::span<const Problem> problems) {
  return core::json_array(problems);
}
std::string to_json(std::span<const Duplicate> duplicates) {
  return core::json_array(duplicates);
}
std::string to_json(std::span<const Diagnostic> diagnostics) {
  // A whole catalogue's findings run to megabytes: room for all of them at once (texts that
  // need escapes aside) spares the copies of a growing buffer.
  std::size_t size = 2;
  for (const auto& d : diagnostics) {
    // This sum need not be exact: a string that outgrows its reserve still grows, at the price of
    // a copy.
    size += 88 + d.title.size() + d.path.size() + d.level.size() + d.code.size() + d.message.size();
  }
  std::string out;
  out.reserve(size);
  core::JsonWriter(out).array(diagnostics,
                              [](core::JsonWriter& w, const Diagnostic& d) { write_json(w, d); });
  return out;
}

}  // namespace telvaro::library
