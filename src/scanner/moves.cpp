/*
 * Recognises renamed files by content rather than by name. Matching narrows in stages: sizes
 * first, then a quick hash of the new files on disk, then the hashes stored for the gone rows.
 * Storing takes the resulting list in batches and returns only what the catalogue accepted.
 * Neither step reports an error to its caller: a cancellation or database failure just means fewer
 * moves.
 */
#include "scanner/moves.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/fs.hpp"
#include "filenameparser/filenameparser.hpp"
#include "library/scan_rows.hpp"

namespace telvaro::scanner {
namespace {

// Moves stored per transaction.
constexpr std::size_t kMoveBatch = 500;

}  // namespace

std::vector<Move> match_moves(const core::Context& ctx, database::Database& db,
                              const std::vector<NewFile>& files, const std::vector<GoneRow>& gone) {
  // These pointers, like those in Candidates, refer into the caller's vectors, which must not
  // change until the moves are built.
  std::unordered_map<std::int64_t, std::vector<const GoneRow*>> gone_by_size;
  for (const auto& row : gone) gone_by_size[row.size].push_back(&row);
  if (gone_by_size.empty()) return {};

  struct Candidates {
    std::vector<const NewFile*> files;
    std::vector<const GoneRow*> rows;
  };
  std::map<std::pair<std::int64_t, std::string>, Candidates> by_content;
  std::vector<std::int64_t> sizes;  // of the gone rows a new file may be
  for (const auto& file : files) {
    if (!gone_by_size.contains(file.info.size)) continue;
    if (ctx.cancelled()) return {};
    // A file that cannot be read now is no move; the full step reports it.
    auto hash = quick_hash(file.path, file.info.size);
    if (!hash) continue;
    by_content[{file.info.size, std::move(*hash)}].files.push_back(&file);
    sizes.push_back(file.info.size);
  }
  std::sort(sizes.begin(), sizes.end());
  // Without this, three new files of 700 bytes would add each gone row of that size three times,
  // and the one-to-one test below would reject a true match.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<std::int64_t> ids;
  for (std::int64_t size : sizes) {
    for (const GoneRow* row : gone_by_size[size]) ids.push_back(row->id);
  }
  // Without the stored hashes nothing can be told to have moved.
  auto hashes = library::hashes_of(ctx, db, ids);
  if (!hashes) return {};
  for (std::int64_t size : sizes) {
    for (const GoneRow* row : gone_by_size[size]) {
      auto hash = hashes->find(row->id);
      if (hash == hashes->end() || hash->second.empty()) continue;
      auto it = by_content.find({size, hash->second});
      if (it != by_content.end()) it->second.rows.push_back(row);
    }
  }

  std::vector<Move> moves;
  for (const auto& [content, candidates] : by_content) {
    // Two new copies of one vanished file give files.size() == 2: nothing tells which should
    // inherit the row, so neither does. Content without a gone row also drops out here.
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
  for (std::size_t first = 0; first < moves.size(); first += kMoveBatch) {
    // For 1200 moves the ranges are 0 to 500, 500 to 1000 and 1000 to 1200, the end excluded.
    const std::size_t last = std::min(moves.size(), first + kMoveBatch);
    std::vector<library::RowMove> batch;
    for (std::size_t i = first; i < last; ++i) {
      const Move& move = moves[i];
      batch.push_back(library::RowMove{
          move.id, move.to, move.info.size, move.info.modified_at,
          filenameparser::parse(std::string_view(move.to).substr(move.info.below_root))});
    }
    // A batch that could not be stored leaves its files to the usual delete and insert.
    auto done = library::move_rows(ctx, db, batch);
    if (!done) {
      if (!ctx.cancelled()) {
        log.warn("video moves", "rows", static_cast<std::int64_t>(batch.size()), "error",
                 done.error());
      }
      continue;
    }
    for (std::size_t index : *done) {
      // The index counts within the batch: index 3 of the second batch is moves[503].
      const Move& move = moves[first + index];
      log.info("video moved", "from", move.from, "to", move.to);
      stored.push_back(move);
    }
  }
  return stored;
}

}  // namespace telvaro::scanner
