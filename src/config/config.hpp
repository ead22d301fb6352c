#pragma once
// The configuration file: one `key = value` per line in a small subset of TOML (comments,
// ignored section headers, quoted texts, bracketed lists, duration texts), read once at
// start-up and rewritten whole when the settings are saved.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace telvaro::config {

// The values of `media_tools`.
inline constexpr std::string_view kMediaHelper = "helper";
inline constexpr std::string_view kMediaPrograms = "programs";

// A plain value with the defaults of a first start. `load` stores what the file says; the users
// of each value apply their own bounds.
struct Config {
  std::string listen_address = "localhost:8080";
  // The host names the web interface answers to when it listens on more than this machine;
  // empty: any name.
  std::vector<std::string> allowed_hosts;
  std::string database_path = "data/library.db";
  std::vector<std::string> libraries;
  std::string thumbnail_dir = "data/thumbnails";
  std::int32_t thumbnail_width = 480;
  std::int32_t thumbnail_count = 3;
  core::Nanoseconds scan_interval =
      std::chrono::minutes(30);  // zero or negative: no scheduled scans
  // Files examined at once in a scan; 0 or less: as many as the processors the program may run
  // on, at most 4.
  std::int32_t scan_workers = 0;
  // Whether the library folders are watched while the server runs, so that a change is scanned
  // shortly after it happens instead of at the next scheduled scan.
  bool watch_libraries = true;
  std::string ffmpeg_path = "ffmpeg";
  std::string ffprobe_path = "ffprobe";
  // The longest one ffprobe run and the one ffmpeg run that makes a video's preview images
  // may take; zero or negative: no limit.
  core::Nanoseconds probe_timeout = std::chrono::seconds(60);
  core::Nanoseconds thumbnail_timeout = std::chrono::seconds(120);
  // How a scan reads a file's facts and makes its preview images: "helper" (one long-running
  // media helper process per scan worker) or "programs" (ffprobe and ffmpeg run once per call,
  // as ffprobe_path and ffmpeg_path name them). The file accepts only these two.
  std::string media_tools = std::string(kMediaHelper);
  // "de", "en", or "auto": the language each browser asks for. A first start writes "auto";
  // a file without the key (from before the choice existed) keeps meaning German.
  std::string language = "auto";
  std::string active_theme;
  std::string preferred_audio_language;
  std::string preferred_subtitle_language;
  // Whether a picture the browser cannot show is converted while it plays. Off by default:
  // converting video takes more than a small board can do in real time.
  bool convert_video = false;
  // Conversions (remux, audio, video): how many may run at once, the working folder of their
  // segments, its size limit in MiB, and how long a conversion nobody asks anything of lives on.
  std::int32_t max_conversions = 2;
  std::string conversion_dir = "data/conversions";
  std::int32_t conversion_cache_size = 1024;
  core::Nanoseconds conversion_idle = std::chrono::seconds(60);
  // Whether the pictures shown while seeking are made, one video at a time, once a scan is over;
  // and their width in pixels.
  bool seek_previews = true;
  std::int32_t seek_preview_width = 240;

  // An independent copy (the library list included).
  Config clone() const { return *this; }
  bool operator==(const Config&) const = default;
};

// Reads the file at `path`; when it does not exist, writes the defaults there first and
// returns them. The defaults are the file at `defaults` when one is named and exists (a
// packaged service keeps its own file in its state folder and starts it from the one the
// package ships), else the built-in ones. Failures: the file's own ("open …", "read …"),
// "invalid config line: <line>", "config <key>: <parser complaint>", "bufio.Scanner: token too
// long" for a line of 64 KiB or more, the same of the defaults file after its path, or the
// failure of writing the defaults.
core::Result<Config> load(const std::string& path, const std::string& defaults = {});

// Writes the whole file: a header comment and one line per key, texts quoted so that `load`
// reads every value back unchanged. The new text replaces the old file only once it is
// completely written.
core::Result<void> save(const std::string& path, const Config& config);

// Removes the files that saves of the file at `path` began and never renamed into place (the
// process was killed in between): only names of the form a save writes, beside the file (and
// beside its target when it is a link). Returns the paths removed. Call it at start-up, while
// no save runs.
std::vector<std::string> remove_unfinished_saves(const std::string& path);

// The file text `save` writes.
std::string format(const Config& config);

namespace detail {
// The content of a complete quoted literal ("…" with escapes, `…`, or '…' holding one
// character), else the trimmed text unchanged.
std::string unquote(std::string_view text);
// A list in optional brackets, entries separated by commas outside quotes; empty entries are
// dropped.
std::vector<std::string> parse_array(std::string_view text);
// The part of a line before its comment: the first "#" that is not inside a quoted text which
// starts a value or a list entry.
std::string_view cut_comment(std::string_view line);
}  // namespace detail

}  // namespace telvaro::config
