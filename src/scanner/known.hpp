#pragma once
// What the catalogue knew of the library when a scan started, loaded with one query per table,
// so that a file the walk finds unchanged is settled in memory, without a statement of its own.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "database/database.hpp"
#include "filenameparser/filenameparser.hpp"
#include "library/scan_rows.hpp"
#include "logging/logging.hpp"
#include "scanner/scanner.hpp"

namespace telvaro::scanner {

// A failed probe of an unchanged file is not retried for this long.
inline constexpr std::int64_t kFailureMemorySeconds = 6 * 60 * 60;

struct KnownVideo {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  bool has_image = false;
  filenameparser::ParsedName parsed;
};

struct KnownFailure {
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  std::int64_t failed_at = 0;
};

struct Known {
  std::unordered_map<std::string, KnownVideo, core::TextHash, std::equal_to<>> videos;
  std::unordered_map<std::string, KnownFailure, core::TextHash, std::equal_to<>> failures;
};

// Every video row and every remembered failure that is not ignored, read on a read-only
// connection.
core::Result<Known> load_known(const core::Context& ctx, database::Database& db);

// Whether the file is settled by what was known: a recent failure of the unchanged file (left
// alone), or an unchanged file with its preview image whose parsed name is the same or is
// queued in `fixes` for rewriting. Anything else needs the full file step.
using ParsedFix = library::NameUpdate;
bool settled(const Known& known, const std::string& path, const FileInfo& info, std::int64_t now,
             std::vector<ParsedFix>& fixes);

// Rewrites the parsed names in one transaction; a failure is logged and the names are left for
// the next scan.
void write_fixes(const core::Context& ctx, database::Database& db, const logging::Logger& log,
                 const std::vector<ParsedFix>& fixes);

}  // namespace telvaro::scanner
