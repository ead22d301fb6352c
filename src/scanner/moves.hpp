#pragma once
// Files renamed or moved between two scans. A file found at a path the catalogue does not know
// whose size and quick hash equal those of exactly one row whose file vanished in the same scan
// is that row's file: the row takes the new path and keeps everything else (id, playback state,
// tags, poster, online data, preview images), and the file is not probed again.

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "database/database.hpp"
#include "logging/logging.hpp"
#include "scanner/scanner.hpp"

namespace telvaro::scanner {

// A file at a path without a row.
struct NewFile {
  std::string path;
  FileInfo info;
};

// A row whose file was not found in a folder that was walked completely.
struct GoneRow {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
};

struct Move {
  std::int64_t id = 0;
  std::string from;
  std::string to;
  FileInfo info;
};

// Pairs new files with gone rows of the same size and the same stored quick hash, where the
// pairing is unambiguous: one new file and one gone row with that size and hash. Only new files
// whose size equals a gone row's are hashed; a gone row without a stored hash never matches.
std::vector<Move> match_moves(const core::Context& ctx, database::Database& db,
                              const std::vector<NewFile>& files, const std::vector<GoneRow>& gone);

// Gives each moved row its new path, file name and parsed name values (and the title of the new
// name while the title is still the one taken from the old name), in transactions of a bounded
// size, and logs "video moved" for each. Returns the moves that were stored; a move that could
// not be stored is left to the usual delete and insert.
std::vector<Move> store_moves(const core::Context& ctx, database::Database& db,
                              const logging::Logger& log, const std::vector<Move>& moves);

}  // namespace telvaro::scanner
