#pragma once
// Subtitle files beside a video, named after it ("Film.de.srt" beside "Film.mkv"): finding
// them, guessing their language from the name, and converting them to WebVTT, the one
// subtitle format the browser's own player loads. Nothing is stored: every request looks
// again.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace telvaro::sidecar {

// One subtitle file beside a video.
struct Subtitle {
  std::string path;       // the video's folder joined with the file name
  std::string name;       // the file name as found in the folder
  std::string language;   // two-letter code, or "und" when the name tells none
  std::string format;     // the extension in lower case: "srt", "vtt", "ass" or "ssa"
  bool playable = false;  // the browser can show it (after conversion): every format found

  bool operator==(const Subtitle&) const = default;
};

// The two-letter code of a language name or tag as subtitle file names and track tags write
// it ("ger", "DEU", "en" give "de", "en"), or "" when it is none of the languages known here.
std::string_view language_code(std::string_view tag);

// The subtitle files beside the video, sorted by name in byte order: an entry's position is
// its number in subtitle URLs, so it stays the same while the folder does. Fails when the
// folder cannot be listed.
core::Result<std::vector<Subtitle>> find(std::string_view video_path);

// The longest line of an ASS or SSA file that is converted; SRT and VTT lines of any length are.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// The text of a subtitle file as WebVTT, produced piece by piece as the reader asks for it, so
// that neither the file nor the output is ever held whole. Whatever the file's encoding, the
// output is UTF-8: a UTF-8 byte order mark is dropped; UTF-16, little or big endian, told by
// its byte order mark or without one by its NUL bytes, is converted; and a line that is not
// valid UTF-8 is read as Shift-JIS when the file's first megabyte fits it well, else as
// Windows-1252, the legacy encoding of most subtitle files written on Windows. A line ends at
// LF, CR LF or a CR alone. SRT gets the WEBVTT header, line feeds for line ends and dots
// before the milliseconds; a line longer than 64 KiB is converted in parts. ASS and SSA become
// one cue per Dialogue line of their [Events], in time order, with plain text (the file is
// read whole when it is opened: the cues must be sorted). A VTT file that is valid UTF-8
// throughout (and no UTF-16) passes unchanged, byte for byte.
class WebVttReader {
 public:
  // Opens the file. A VTT file is read once here to tell whether it passes unchanged.
  static core::Result<WebVttReader> open(const Subtitle& subtitle);
  WebVttReader(WebVttReader&&) noexcept;
  WebVttReader& operator=(WebVttReader&&) noexcept;
  ~WebVttReader();

  // True when the output is the file's bytes as they lie, so the file can be sent itself.
  bool unchanged() const;
  // The next piece of output (up to about 64 KiB), empty at the end. A failed read, or an
  // ASS/SSA line longer than 64 KiB (a too_large failure), fails; the pieces handed out before
  // are the conversion up to the failing line. The view is valid until the next call.
  core::Result<std::string_view> next();

  struct State;

 private:
  explicit WebVttReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Receives converted WebVTT in pieces, in order; a failure (the client went away) stops the
// conversion and is returned by it.
using Sink = std::function<core::Result<void>(std::string_view)>;

// The whole conversion handed to `write` piece by piece. On failure, everything handed on
// before it is the conversion up to the failing line.
core::Result<void> write_web_vtt(const Subtitle& subtitle, const Sink& write);

// The whole conversion in memory. A failure stops it: `vtt` then holds the output converted
// so far and `error` says why it is incomplete.
struct WebVttOutput {
  std::string vtt;
  std::optional<core::Error> error;  // empty when the conversion is complete
};
WebVttOutput web_vtt(const Subtitle& subtitle);

}  // namespace telvaro::sidecar
