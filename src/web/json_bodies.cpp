/*
 * Turns request bodies into typed values along two paths. Apply requests go through one template,
 * which takes the reader for "result" as a callable and reports failures as errors with a message.
 * Player bodies are cut to a fixed size and parsed from a stream, and every failure there becomes
 * an empty optional.
 */
#include "web/json_bodies.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace telvaro::web {
namespace {

// `read_result` reads the value under "result"; at most `max_values` JSON values are built
// from the body.
template <class Result, class ReadResult>
core::Result<ApplyRequest<Result>> read_apply(std::string_view body, std::size_t max_values,
                                              ReadResult&& read_result) {
  const nlohmann::json doc = TELVARO_TRY(core::read_json(body, {.max_values = max_values}));
  ApplyRequest<Result> apply;
  if (doc.is_null()) return apply;
  if (!doc.is_object()) {
    return core::fail("json: cannot read the apply request: not an object",
                      core::ErrorKind::invalid);
  }
  if (auto it = doc.find("video_id"); it != doc.end() && !it->is_null()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so
    // 9223372036854775808 is refused, as is 1.0, which parses as a float.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      return core::fail("json: cannot read video_id of the apply request: not a 64-bit integer",
                        core::ErrorKind::invalid);
    }
    apply.video_id = it->get<std::int64_t>();
  }
  // Unlike video_id, a null here is not skipped: it goes to read_result, which decides.
  if (auto it = doc.find("result"); it != doc.end()) {
    apply.result = TELVARO_TRY(read_result(*it));
  }
  return apply;
}

// The first JSON value of a player's small body (read from at most kProgressLimit bytes);
// nothing when there is none.
std::optional<nlohmann::json> small_document(std::string_view body) {
  // An object still open at the cut fails to parse and so gives nothing.
  std::istringstream in(std::string(body.substr(0, kProgressLimit)));
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return doc;
}

}  // namespace

std::optional<ProgressReport> read_progress(std::string_view body) {
  const auto found = small_document(body);
  if (!found) return std::nullopt;
  const nlohmann::json& doc = *found;
  ProgressReport report;
  // A bare null counts as an empty report: position 0 and watched unset.
  if (doc.is_null()) return report;
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("position"); it != doc.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    report.position = it->get<double>();
  }
  if (auto it = doc.find("watched"); it != doc.end() && !it->is_null()) {
    // Absent or null leaves watched unset, which callers can tell from an explicit false.
    if (!it->is_boolean()) return std::nullopt;
    report.watched = it->get<bool>();
  }
  return report;
}

std::optional<bool> read_watched_mark(std::string_view body) {
  const auto found = small_document(body);
  if (!found) return std::nullopt;
  const nlohmann::json& doc = *found;
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("watched");
  // Stricter than read_progress: a missing or null mark gives nothing, while false comes back as
  // an optional holding false.
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

core::Result<ApplyRequest<plugins::TMDBResult>> read_tmdb_apply(std::string_view body) {
  return read_apply<plugins::TMDBResult>(
      body, 100, [](const nlohmann::json& value) { return plugins::read_tmdb_result(value); });
}

core::Result<ApplyRequest<plugins::AniDBResult>> read_anidb_apply(std::string_view body) {
  // The limit counts the whole body, so it leaves room beyond kMaxRecordValues for the enclosing
  // object and video_id.
  return read_apply<plugins::AniDBResult>(
      body, plugins::kMaxRecordValues + 100,
      [](const nlohmann::json& value) { return plugins::read_anidb_value(value); });
}

}  // namespace telvaro::web
