// Smart collections and the media diagnostics.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "i18n/i18n.hpp"
#include "library/library.hpp"
#include "metadata/metadata.hpp"
#include "sidecar/sidecar.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;

namespace {

// A collection's name and description are the texts "collection.<id>.name" and
// "collection.<id>.description".
struct CollectionDef {
  std::string_view id;
  std::string_view condition;  // empty for `recent`, whose condition depends on the clock
};

constexpr std::array<CollectionDef, 7> kCollections = {{
    {"continue", "playback_position>0 AND watched=0"},
    {"recent", ""},
    {"unwatched", "watched=0"},
    {"favorites", "favorite=1"},
    {"no-cover", "poster='' AND thumbnail=''"},
    {"episodes", "parsed_episode>0"},
    {"4k", "width>=3840"},
}};

// Rows of the catalogue read under one hold of the connection by the diagnostics.
constexpr std::int64_t kDiagnosticsBatch = 256;

// Now, 30 calendar days back at the same local clock time, in Unix seconds.
std::int64_t recent_cutoff() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday -= 30;
  local.tm_isdst = -1;  // the date may lie on the other side of a daylight-saving change
  return static_cast<std::int64_t>(std::mktime(&local));
}

// True when the text is a valid JSON array with at least one element. Checked without
// building the document, since every row of the catalogue goes through here.
bool has_audio(std::string_view audio_json) {
  constexpr std::string_view kSpace = " \t\n\r";
  auto open = audio_json.find_first_not_of(kSpace);
  if (open == std::string_view::npos || audio_json[open] != '[') return false;
  auto next = audio_json.find_first_not_of(kSpace, open + 1);
  if (next == std::string_view::npos || audio_json[next] == ']') return false;
  return nlohmann::json::accept(audio_json);
}

// A format as ffprobe names it and as users know it.
struct NamedFormat {
  std::string_view codec, name;
};
// Audio that no common browser decodes: a file whose played track is one of these plays
// without sound.
constexpr std::array<NamedFormat, 4> kSilentAudio = {{
    {"ac3", "AC-3"},
    {"eac3", "E-AC-3"},
    {"dts", "DTS"},
    {"truehd", "TrueHD"},
}};
// Subtitles drawn as pictures, which the browser's player cannot show.
constexpr std::array<NamedFormat, 4> kPictureSubtitles = {{
    {"hdmv_pgs_subtitle", "PGS"},
    {"dvb_subtitle", "DVB"},
    {"dvd_subtitle", "VobSub"},
    {"xsub", "XSUB"},
}};

std::string_view format_name(std::span<const NamedFormat> table, std::string_view codec) {
  for (const auto& format : table) {
    if (format.codec == codec) return format.name;
  }
  return {};
}

// The name of the track's format when the browser would play a track no common browser
// decodes: the one marked as default, or else the first. Most rows hold none of these formats,
// which a search of the text tells without parsing it.
std::string_view silent_audio(std::string_view audio_json) {
  if (audio_json.find("ac3") == std::string_view::npos &&
      audio_json.find("dts") == std::string_view::npos &&
      audio_json.find("truehd") == std::string_view::npos) {
    return {};
  }
  auto tracks = metadata::parse_audio_json(audio_json);
  if (!tracks || tracks->empty()) return {};
  auto played = std::find_if(tracks->begin(), tracks->end(),
                             [](const metadata::Audio& a) { return a.is_default; });
  if (played == tracks->end()) played = tracks->begin();
  return format_name(kSilentAudio, played->codec);
}

// The picture formats of the embedded subtitles, "PGS, VobSub", when every track is one;
// empty when a track is text or there is none.
std::string picture_subtitles(std::string_view subtitle_json) {
  if (subtitle_json.find("_subtitle") == std::string_view::npos &&
      subtitle_json.find("xsub") == std::string_view::npos) {
    return {};
  }
  auto tracks = metadata::parse_subtitle_json(subtitle_json);
  if (!tracks) return {};
  std::string names;
  for (const auto& track : *tracks) {
    const auto name = format_name(kPictureSubtitles, track.codec);
    if (name.empty()) return {};
    if (names.find(name) == std::string::npos) {
      if (!names.empty()) names += ", ";
      names += name;
    }
  }
  return names;
}

// <0, 0 or >0 as `a` sorts before, with or after `b` in SQLite's NOCASE collation.
int nocase_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(core::ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(core::ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool container_mismatch(std::string_view ext, std::string_view container_name) {
  const auto ext_lower = core::ascii_lower(ext);
  const auto container = core::ascii_lower(container_name);
  if (ext_lower == ".mkv") return container.find("matroska") == std::string::npos;
  if (ext_lower == ".mp4") {
    return container.find("mov") == std::string::npos && container.find("mp4") == std::string::npos;
  }
  return false;
}

// A finding's text is "diagnostic.<code>" (German, as the settings page shows it), with `{}`
// standing for the codec or format it names.
struct Rule {
  std::string_view level, code;
};
constexpr Rule kMissing{"error", "missing-file"};
// The checks that the row alone decides, in the order of their findings; a DiagnosticRow holds
// the failed ones as these bits.
enum RowCheck : std::uint16_t {
  small_file = 1 << 0,
  no_duration = 1 << 1,
  bad_video_track = 1 << 2,
  no_bitrate = 1 << 3,
  no_audio_track = 1 << 4,
  no_artwork = 1 << 5,
  container_mismatched = 1 << 6,
};
constexpr std::array<Rule, 7> kRowRules = {{
    {"warning", "small-file"},
    {"error", "duration"},
    {"error", "video-track"},
    {"warning", "bitrate"},
    {"warning", "audio-track"},
    {"info", "artwork"},
    {"warning", "container"},
}};
constexpr Rule kSilentAudioRule{"warning", "audio-codec"};
constexpr Rule kPictureSubtitlesRule{"info", "subtitles"};
constexpr Rule kNfo{"info", "nfo"};

std::string finding_message(const Rule& rule, std::string_view name) {
  const std::string_view text = i18n::t("de", fmt::format("diagnostic.{}", rule.code));
  return name.empty() ? std::string(text) : fmt::format(fmt::runtime(text), name);
}

// Whether a subtitle file beside the video gives the browser something to show.
bool has_playable_sidecar(const std::string& video_path) {
  auto found = sidecar::find(video_path);
  return found && std::any_of(found->begin(), found->end(),
                              [](const sidecar::Subtitle& s) { return s.playable; });
}

}  // namespace

void apply_collection(std::vector<std::string>& conditions, std::vector<database::Value>& params,
                      std::string_view collection) {
  if (collection.empty()) return;
  if (collection == "recent") {
    // The cut-off moves with the clock; bound, it leaves the statement's text the same.
    conditions.emplace_back("added_at>=?");
    params.emplace_back(recent_cutoff());
    return;
  }
  for (const auto& def : kCollections) {
    if (def.id == collection && !def.condition.empty()) {
      conditions.emplace_back(def.condition);
      return;
    }
  }
}

std::vector<SmartCollection> collection_table() {
  std::vector<SmartCollection> table;
  table.reserve(kCollections.size());
  for (const auto& def : kCollections) {
    const std::string name = fmt::format("collection.{}.name", def.id);
    const std::string description = fmt::format("collection.{}.description", def.id);
    table.push_back(SmartCollection{
        .id = std::string(def.id),
        .name_de = std::string(i18n::t("de", name)),
        .name_en = std::string(i18n::t("en", name)),
        .description_de = std::string(i18n::t("de", description)),
        .description_en = std::string(i18n::t("en", description)),
        .count = 0,
    });
  }
  return table;
}

Result<std::vector<SmartCollection>> Service::smart_collections(const core::Context& ctx) const {
  auto collections = collection_table();
  for (auto& collection : collections) {
    Query query;
    query.collection = collection.id;
    collection.count = TELVARO_TRY(count(ctx, query));
  }
  return collections;
}

Result<std::vector<DiagnosticRow>> Service::diagnostic_rows(const core::Context& ctx) const {
  // The rows are read in batches in id order, each batch holding the connection only for its
  // own few hundred rows, so that pages and scans go on between them; the file system is asked
  // about the files only after the last batch. Sorting in the database would hold the
  // connection for the whole catalogue. The rows of one report may thus come from both sides of
  // a change made meanwhile, as the file checks always could.
  struct Raw {
    std::int64_t id;
    std::string title, path;
    std::int64_t size;
    double duration;
    bool codec_empty;
    std::int64_t width, height, bitrate;
    std::string container, audio_json;
    bool artwork;
    std::string subtitle_json;
  };
  std::vector<DiagnosticRow> items;
  std::vector<Raw> batch;
  std::int64_t next_id = std::numeric_limits<std::int64_t>::min();
  for (bool more = true; more;) {
    batch.clear();
    TELVARO_TRY(db_.read(ctx,
                         "SELECT id,title,path,size,duration,video_codec,width,height,bitrate,"
                         "container,audio_json,poster,thumbnail,subtitle_json FROM videos "
                         "WHERE id>=? "
                         "ORDER BY id LIMIT ?",
                         {next_id, kDiagnosticsBatch}, [&](const Row& row) {
                           batch.push_back(Raw{
                               .id = row.int64(0),
                               .title = row.text(1),
                               .path = row.text(2),
                               .size = row.int64(3),
                               .duration = row.real(4),
                               .codec_empty = row.text_view(5).empty(),
                               .width = row.int64(6),
                               .height = row.int64(7),
                               .bitrate = row.int64(8),
                               .container = row.text(9),
                               .audio_json = row.text(10),
                               .artwork = !row.text_view(11).empty() || !row.text_view(12).empty(),
                               .subtitle_json = row.text(13),
                           });
                         }));
    more = batch.size() == static_cast<std::size_t>(kDiagnosticsBatch) &&
           batch.back().id != std::numeric_limits<std::int64_t>::max();
    if (more) next_id = batch.back().id + 1;
    for (auto& raw : batch) {
      std::uint16_t failed = 0;
      if (raw.size < 1048576) failed |= small_file;
      if (raw.duration <= 0) failed |= no_duration;
      if (raw.codec_empty || raw.width == 0 || raw.height == 0) failed |= bad_video_track;
      if (raw.bitrate <= 0) failed |= no_bitrate;
      if (!has_audio(raw.audio_json)) failed |= no_audio_track;
      if (!raw.artwork) failed |= no_artwork;
      if (container_mismatch(core::extension(raw.path), raw.container))
        failed |= container_mismatched;
      items.push_back(DiagnosticRow{raw.id, std::move(raw.title), std::move(raw.path), failed,
                                    silent_audio(raw.audio_json),
                                    picture_subtitles(raw.subtitle_json)});
    }
  }
  return items;
}

Result<std::vector<Diagnostic>> diagnose(const core::Context& ctx,
                                         std::vector<DiagnosticRow> items) {
  // Case-insensitive by title as SQLite's NOCASE compares (ASCII letters folded, every other
  // byte as it is); equal titles by id.
  std::sort(items.begin(), items.end(), [](const DiagnosticRow& a, const DiagnosticRow& b) {
    const int order = nocase_compare(a.title, b.title);
    return order != 0 ? order < 0 : a.id < b.id;
  });

  std::vector<Diagnostic> findings;
  findings.reserve(items.size());
  // The rules that fired for a row, each with the name its message takes, if any.
  std::vector<std::pair<const Rule*, std::string_view>> fired;
  std::string nfo;
  for (auto& item : items) {
    if (auto cancelled = ctx.err()) return core::fail(std::move(*cancelled));
    fired.clear();
    if (!core::path_exists(item.path)) {
      fired.emplace_back(&kMissing, std::string_view());
    } else {
      for (std::size_t i = 0; i < kRowRules.size(); ++i) {
        if ((item.failed & (1u << i)) != 0) fired.emplace_back(&kRowRules[i], std::string_view());
      }
      if (!item.silent_audio.empty()) fired.emplace_back(&kSilentAudioRule, item.silent_audio);
      if (!item.picture_subtitles.empty() && !has_playable_sidecar(item.path)) {
        fired.emplace_back(&kPictureSubtitlesRule, item.picture_subtitles);
      }
      const auto ext = core::extension(item.path);
      nfo.assign(item.path, 0, item.path.size() - ext.size());
      nfo += ".nfo";
      if (!core::path_exists(nfo)) fired.emplace_back(&kNfo, std::string_view());
    }
    for (std::size_t i = 0; i < fired.size(); ++i) {
      const auto& [rule, name] = fired[i];
      // The row's texts are no longer needed after its last finding, so that one takes them.
      const bool last = i + 1 == fired.size();
      findings.push_back(Diagnostic{
          .video_id = item.id,
          .title = last ? std::move(item.title) : item.title,
          .path = last ? std::move(item.path) : item.path,
          .level = std::string(rule->level),
          .code = std::string(rule->code),
          .message = finding_message(*rule, name),
          .subject = std::string(name),
      });
    }
  }
  return findings;
}

Result<std::vector<Diagnostic>> Service::diagnostics(const core::Context& ctx) const {
  return diagnose(ctx, TELVARO_TRY(diagnostic_rows(ctx)));
}

}  // namespace telvaro::library
