#pragma once
// Subtitle files beside a video, named after it ("Film.de.srt" beside "Film.mkv"): finding
// them, guessing their language from the name, and converting SRT to WebVTT, the one
// subtitle format the browser's own player loads. Nothing is stored: every request looks
// again.

#include <functional>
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
  bool playable = false;  // the browser can show it (after conversion): srt and vtt

  bool operator==(const Subtitle&) const = default;
};

// The subtitle files beside the video, sorted by name in byte order: an entry's position is
// its number in subtitle URLs, so it stays the same while the folder does. Fails when the
// folder cannot be listed.
core::Result<std::vector<Subtitle>> find(std::string_view video_path);

// Receives converted WebVTT in pieces, in order; a failure (the client went away) stops the
// conversion and is returned by it.
using Sink = std::function<core::Result<void>(std::string_view)>;

// Converts the file to WebVTT while reading it, handing the output to `write` in pieces of
// about 64 KiB, so a reply can be streamed without holding the file. VTT passes unchanged;
// SRT gets the WEBVTT header, line feeds for line ends and dots before the milliseconds.
// On failure, everything handed on before it is the conversion up to the failing line.
core::Result<void> write_web_vtt(const Subtitle& subtitle, const Sink& write);

// The whole conversion in memory. An SRT line over 64 KiB stops it: `vtt` then holds the
// output converted so far and `error` says why it is incomplete.
struct WebVttOutput {
  std::string vtt;
  std::optional<core::Error> error;  // empty when the conversion is complete
};
WebVttOutput web_vtt(const Subtitle& subtitle);

}  // namespace telvaro::sidecar
