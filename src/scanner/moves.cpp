/*
 * Recognises renamed files by content and moves their rows to the new paths. match_moves() narrows
 * the new files by size, hashes those left, and pairs them with the vanished rows that have the
 * same stored hash. store_moves() takes these pairs and rewrites the rows in batches, returning
 * just the moves whose batch was committed.
 */
#include "scanner/moves.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/fs.hpp"
#include "filenameparser/filenameparser.hpp"

namespace telvaro::scanner {
namespace {

// Moves stored per transaction.
constexpr std::size_t kMoveBatch = 500;

}  // namespace

// This has to stay the rule by which process_file() titles a new file: store_moves() applies it to
// the old file name to tell whether a title was ever changed.
std::string title_of_name(std::string_view filename) {
  return std::string(filename.substr(0, filename.size() - core::extension(filename).size()));
}

std::vector<Move> match_moves(const core::Context& ctx, database::Database& db,
                              const std::vector<NewFile>& files, const std::vector<GoneRow>& gone) {
  std::unordered_map<std::int64_t, std::vector<const GoneRow*>> gone_by_size;
  for (const auto& row : gone) gone_by_size[row.size].push_back(&row);
  // With no vanished rows nothing can match, so no file is opened or hashed.
  if (gone_by_size.empty()) return {};

  struct Candidates {
    std::vector<const NewFile*> files;
    std::vector<const GoneRow*> rows;
  };
  // Size is part of the key because the quick hash covers at most the first and last 1 MiB: a 3
  // MiB and a 4 MiB file that agree in those stretches hash alike.
  std::map<std::pair<std::int64_t, std::string>, Candidates> by_content;
  std::vector<std::int64_t> sizes;  // of the gone rows a new file may be
  for (const auto& file : files) {
    if (!gone_by_size.contains(file.info.size)) continue;
    // Candidates gathered so far are dropped on cancellation. With some files not yet hashed,
    // content that has two copies could look unique.
    if (ctx.cancelled()) return {};
    // A file that cannot be read now is no move; the full step reports it.
    auto hash = quick_hash(file.path, file.info.size);
    if (!hash) continue;
    by_content[{file.info.size, std::move(*hash)}].files.push_back(&file);
    sizes.push_back(file.info.size);
  }
  // Each hashed file added its size, so duplicates must go. Otherwise two new files of one size
  // would have each gone row of that size listed twice, and a true match would fail the test for
  // exactly one row.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  for (std::int64_t size : sizes) {
    for (const GoneRow* row : gone_by_size[size]) {
      std::string hash;
      auto found = db.query_one(ctx, "SELECT hash FROM videos WHERE id=?", {row->id},
                                [&](const database::Row& r) { hash = r.text(0); });
      // Rows stored without a hash are passed over, as nothing ties them to a content.
      if (!found || hash.empty()) continue;
      auto it = by_content.find({size, hash});
      if (it != by_content.end()) it->second.rows.push_back(row);
    }
  }

  std::vector<Move> moves;
  for (const auto& [content, candidates] : by_content) {
    // One vanished row and two new copies of its content give no move, since nothing tells which
    // copy should inherit the row. Two vanished rows and one new file are left alone for the same
    // reason.
    if (candidates.files.size() != 1 || candidates.rows.size() != 1) continue;
    const NewFile& file = *candidates.files.front();
    const GoneRow& row = *candidates.rows.front();
    moves.push_back(Move{row.id, row.path, file.path, file.info});
  }
  return moves;
}

std::vector<Move> store_moves(const core::Context& ctx, database::Database& db,
                              const logging::Logger& log, const std::vector<Move>& moves) {
  std::vector<Move> stored;
  // With 1200 moves the batches are 0 to 499, 500 to 999 and 1000 to 1199.
  for (std::size_t first = 0; first < moves.size(); first += kMoveBatch) {
    const std::size_t last = std::min(moves.size(), first + kMoveBatch);
    // Pointers into `moves`, held back until the commit is known, so that a batch that fails is
    // neither logged nor returned.
    std::vector<const Move*> done;
    core::Result<void> committed;
    {
      auto session = db.session(ctx);
      committed = session.transaction([&](database::Session& s) -> core::Result<void> {
        for (std::size_t i = first; i < last; ++i) {
          const Move& move = moves[i];
          std::string filename, title;
          const database::Value id[] = {move.id};
          auto found = s.query_one("SELECT filename,title FROM videos WHERE id=?", id,
                                   [&](const database::Row& r) {
                                     filename = r.text(0);
                                     title = r.text(1);
                                   });
          // A row that cannot be read, for instance one deleted since the matching, is skipped
          // without failing the batch.
          if (!found) continue;
          const std::string new_name(core::base_name(move.to));
          // A title the user or an online source set is kept; the one taken from the old file
          // name follows the new name (a renamed file usually fixes exactly that name).
          if (title == title_of_name(filename)) title = title_of_name(new_name);
          const auto parsed = filenameparser::parse(move.to);
          const database::Value params[] = {move.to,
                                            new_name,
                                            title,
                                            move.info.size,
                                            move.info.modified_at,
                                            parsed.parsed_series,
                                            std::int64_t{parsed.parsed_season},
                                            std::int64_t{parsed.parsed_episode},
                                            parsed.release_group,
                                            parsed.detected_quality,
                                            move.id};
          // A failed update (a row for the new path appeared meanwhile) leaves this file to
          // the usual steps; the others of the batch still move.
          auto updated = s.execute(
              "UPDATE videos SET path=?,filename=?,title=?,size=?,modified_at=?,parsed_series=?,"
              "parsed_season=?,parsed_episode=?,release_group=?,detected_quality=? WHERE id=?",
              params);
          // An update that matched no row succeeds too, so the row count decides whether the move
          // took place.
          if (updated && *updated == 1) done.push_back(&move);
        }
        // Success is returned even when some moves were skipped, so that the others are committed.
        return {};
      });
    }
    // A failed commit loses this batch alone; the loop goes on to the next one.
    if (!committed) continue;
    for (const Move* move : done) {
      log.info("video moved", "from", move->from, "to", move->to);
      stored.push_back(*move);
    }
  }
  return stored;
}

}  // namespace telvaro::scanner
