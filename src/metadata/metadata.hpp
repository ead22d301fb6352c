#pragma once
// The technical facts of one video file, read from ffprobe's JSON report: container, duration,
// bitrate, the main video stream, and the audio, subtitle and chapter lists. Also the one
// stored JSON form of those three lists (the audio_json, subtitle_json and chapters_json
// columns). No state; safe to call from many threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/process.hpp"

namespace telvaro::metadata {

struct Audio {
  std::int32_t index = 0;  // stream index in the file, counted over all streams
  std::string language;    // the language tag ("jpn"), empty when absent
  std::string codec;       // "aac"
  std::int32_t channels = 0;
  bool is_default = false;
  std::string profile;  // "LC", "HE-AAC", "DTS-HD MA"; empty when the report names none
  std::string title;    // the track's title tag ("Kommentar"), empty when absent
};

// An embedded subtitle track (not a subtitle file beside the video).
struct Subtitle {
  std::int32_t index = 0;
  std::string language;
  std::string codec;  // "subrip", "ass"
  bool forced = false;
  bool is_default = false;
  std::string title;  // the track's title tag ("Deutsch (Forced)"), empty when absent
};

struct Chapter {
  double start = 0;  // seconds
  double end = 0;
  std::string title;
};

// An empty list means the file has no such entries; it is stored as null.
struct MediaInfo {
  double duration = 0;  // seconds; 0 when unknown
  // Seconds of the main video stream itself; 0 when the report gives none. Shorter than
  // `duration` when another stream (a subtitle track, say) runs on past the last picture.
  double video_duration = 0;
  std::string video_codec;  // of the main video stream; empty when there is none
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fps = 0;
  std::int64_t bitrate = 0;  // bits per second of the whole file
  std::string container;     // first name of the format list ("matroska", "mov")
  bool hdr = false;          // PQ or HLG transfer
  // What a browser needs to judge the main video stream: the profile's name ("High",
  // "Main 10", "Profile 0"; empty when the report names none), the level as the codec numbers
  // it (41 for H.264 4.1, 120 for HEVC 4.0, the sequence level index for AV1; nothing when
  // unknown), the pixel format ("yuv420p10le") and the bits of each sample (0 when unknown).
  std::string video_profile;
  std::optional<std::int32_t> video_level;
  std::string pix_fmt;
  std::int32_t bit_depth = 0;
  std::vector<Audio> audio_tracks;
  std::vector<Subtitle> subtitle_tracks;
  std::vector<Chapter> chapters;
};

// The largest ffprobe report read; a program writing more is stopped and the probe fails
// ("ffprobe <file>: report larger than 1 MiB"). A real report of dozens of streams and
// chapters is some tens of kilobytes.
inline constexpr std::size_t kMaxReport = 1024 * 1024;
// The most entries kept in each of the audio, subtitle and chapter lists. A report with more
// is read and checked whole, but the further entries are left out.
inline constexpr std::size_t kMaxListEntries = 256;
// The most bytes kept of a codec, container or language name, and of a track's or chapter's
// title: beyond any real one. A longer text is cut at a whole character.
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxTitleBytes = 512;

// Runs ffprobe (a path, or a name looked up on PATH) on one file, killed when ctx is cancelled
// or when it runs longer than `time_limit` (zero or negative: no limit). A failed run gives
// "ffprobe <file>: <run failure>: <ffprobe's trimmed error text>" with the run failure's kind
// ("… timed out after 60s: …", kind deadline_exceeded, for one over its time); a report that
// cannot be decoded gives the decoder's message. A probe is the scan's work: it runs in the
// background unless `priority` says otherwise.
core::Result<MediaInfo> probe(const core::Context& ctx, const std::string& ffprobe_path,
                              const std::string& file_path,
                              std::chrono::nanoseconds time_limit = {},
                              core::Priority priority = core::Priority::background);
// The same for a file already open as `file` (named `file_path` in failures): ffprobe reads
// that file through its descriptor, never through a path that may name another file by now.
core::Result<MediaInfo> probe(const core::Context& ctx, const std::string& ffprobe_path, int file,
                              const std::string& file_path,
                              std::chrono::nanoseconds time_limit = {},
                              core::Priority priority = core::Priority::background);

// Decodes ffprobe's JSON report (-show_format -show_streams -show_chapters -of json).
core::Result<MediaInfo> parse_report(std::string_view report);

// "30000/1001" -> 29.97...; anything but two numbers around one slash, or a zero denominator,
// gives 0.
double parse_rate(std::string_view rate);

// The bits of each sample of a pixel format as ffmpeg names them: "yuv420p" 8,
// "yuv420p10le" 10, "p010le" 10, "gray12le" 12, "rgb48be" 16; 0 for a name it does not know.
std::int32_t bit_depth_of(std::string_view pix_fmt);

// The stored JSON of each list: compact, fixed keys, `null` for an empty list. An audio track's
// "Profile" and "Title" follow its fixed keys when it has them.
std::string audio_json(const std::vector<Audio>& tracks);
std::string subtitle_json(const std::vector<Subtitle>& tracks);
std::string chapters_json(const std::vector<Chapter>& chapters);

// Reads the stored forms back; null, [] and an empty text all give an empty list.
core::Result<std::vector<Audio>> parse_audio_json(std::string_view json);
core::Result<std::vector<Subtitle>> parse_subtitle_json(std::string_view json);
core::Result<std::vector<Chapter>> parse_chapters_json(std::string_view json);

}  // namespace telvaro::metadata
