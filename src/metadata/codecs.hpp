#pragma once
// The codec strings of RFC 6381 ("avc1.640029", "mp4a.40.2") that a browser is asked about
// (canPlayType, MediaSource.isTypeSupported), built from what the probe keeps of a stream.
// Empty for a codec that has no such string, or none a browser plays: the stream is then taken
// as one the browser cannot play, never as one it may.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvaro::metadata {

struct VideoFacts {
  std::string_view codec;             // ffprobe's name: "h264", "hevc", "vp9", "av1", "vp8"
  std::string_view profile;           // ffprobe's name of the profile; empty when unknown
  std::optional<std::int32_t> level;  // as the codec numbers it; nothing when unknown
  std::int32_t bit_depth = 0;         // 0 when unknown
  std::int32_t width = 0;             // picks a level for a codec whose file names none
  std::int32_t height = 0;
};

// A fact that is unknown (a row probed before it was kept) gets the commonest value: the
// profile of 8-bit video of the codec (High for H.264, Main for HEVC), and a level that fits
// the picture size.
std::string video_codecs(const VideoFacts& video);

// `profile` is ffprobe's name ("LC", "HE-AAC", "HE-AACv2", "DTS-HD MA"); AAC without one is
// taken as LC.
std::string audio_codecs(std::string_view codec, std::string_view profile);

}  // namespace telvaro::metadata
