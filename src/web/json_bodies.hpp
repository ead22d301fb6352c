#pragma once
// The JSON bodies the pages send: the player's progress report and the apply requests of the
// online lookups. Reading them is kept apart from the handlers so that it can be checked on its
// own, without a library or a network behind it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "plugins/anidb.hpp"
#include "plugins/plugins.hpp"

namespace telvaro::web {

// The largest progress report read.
inline constexpr std::size_t kProgressLimit = 4096;

struct ProgressReport {
  double position = 0;
  std::optional<bool> watched;
};

// One JSON object from the front of the body, read through the limit; what follows it is
// not looked at. Nothing when it is not JSON, not an object, or a member has the wrong type.
std::optional<ProgressReport> read_progress(std::string_view body);

// The user's watched mark: a JSON object whose "watched" is true or false, read through the
// same limit as a progress report. Nothing when it is anything else.
std::optional<bool> read_watched_mark(std::string_view body);

// The apply request: the video and the hit or record exactly as the lookup returned it.
template <class Result>
struct ApplyRequest {
  std::int64_t video_id = 0;
  Result result;
};

// The first JSON value of the body; keys it does not know are ignored. The value under
// "result" is read as a TMDB hit or an AniDB record.
core::Result<ApplyRequest<plugins::TMDBResult>> read_tmdb_apply(std::string_view body);
core::Result<ApplyRequest<plugins::AniDBResult>> read_anidb_apply(std::string_view body);

}  // namespace telvaro::web
