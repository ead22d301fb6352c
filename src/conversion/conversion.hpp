#pragma once
// Videos a browser cannot play as they are, made playable while they are watched: ffmpeg reads
// the original and writes fragmented MP4, which is cut into HLS segments on the video's key
// frames. One conversion is one video in one mode with one audio track; its segments live in a
// folder of its own under the working folder, and are gone once it ends. Segment boundaries are
// fixed before anything is converted, so the playlist covers the whole video at once, and a
// segment far from the running ffmpeg is made by a new ffmpeg started at its key frame.
// Timestamps stay those of the file (from its start), so every segment plays at its file time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "logging/logging.hpp"

namespace telvaro::conversion {

enum class Mode {
  remux,  // video and audio copied into the new container
  audio,  // video copied, the audio track converted to AAC stereo
  video,  // video converted to H.264, the audio to AAC stereo
};
std::optional<Mode> parse_mode(std::string_view name);
std::string_view mode_name(Mode mode);

// The key frame times of a video's first video stream, in seconds from the file's start (its
// first timestamp), ascending. ffprobe reads the packets' flags (no decoding) of the file open as
// `video`. Fails with ffprobe's failure, or "no video stream" (kind invalid).
core::Result<std::vector<double>> read_key_frames(const core::Context& ctx,
                                                  const std::string& ffprobe, int video);
// The times as they are stored with the catalogue row ("0 2.002 4.004", milliseconds exact), and
// back; unreadable text gives nothing.
std::string key_frames_text(std::span<const double> times);
std::optional<std::vector<double>> parse_key_frames(std::string_view text);

// The shortest a segment is made (the last may be shorter): enough that a player asks for few,
// short enough that a seek waits for little.
inline constexpr double kSegmentSeconds = 4;
// Where the segments start: 0, then at each key frame at least kSegmentSeconds after the start
// before; a last piece shorter than a second joins the segment before it.
std::vector<double> segment_starts(std::span<const double> key_frames, double duration);
// The VOD playlist of the whole video, segments "0.m4s", "1.m4s", ... after "init.mp4".
std::string playlist(std::span<const double> starts, double duration);

// What one conversion converts.
struct Source {
  std::int64_t video_id = 0;
  // The file's version: a changed file is a new conversion.
  std::int64_t size = 0;
  std::int64_t modified = 0;
  Mode mode = Mode::remux;
  std::optional<std::int32_t> audio;  // stream index of the audio track; none: no sound
  std::string video_codec;            // as ffprobe names them ("h264", "hevc", "ac3")
  std::string audio_codec;
  std::vector<double> starts;  // segment_starts of the video
  double first_key_frame = 0;  // the time of the video's first key frame
  double duration = 0;
};

struct Settings {
  std::string dir;  // the working folder
  std::string ffmpeg = "ffmpeg";
  std::size_t max_conversions = 2;
  std::uint64_t cache_size = std::uint64_t{1} << 30;  // bytes of all folders together
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(60);
};

// Opens the video file for ffmpeg (called only when one is started).
using OpenFn = std::function<core::Result<core::Fd>()>;

// The segment numbers of a request: the init segment, or a media segment from 0.
inline constexpr int kInit = -1;

// All conversions of the program. Safe to use from many threads at once.
class Manager {
 public:
  // Makes the working folder and removes what an earlier run left in it (folders of the form
  // "<id>.<mode>.<audio>.<n>", nothing else).
  Manager(Settings settings, logging::Logger log);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes new settings; the folder stays the one of the start.
  void update(const Settings& settings);

  // Notes that the player of `source` asked for something, and makes its conversion when there
  // is none: fails with kind busy when `max_conversions` run already (a conversion of the same
  // video in another mode or with another track is ended for it first: its player switched).
  core::Result<void> touch(const Source& source);

  // The path of segment `segment` (kInit or 0 ...) of `source`'s conversion, made first if it
  // is not there: the request waits for the running ffmpeg when that is at most a few segments
  // before it, else ffmpeg starts anew at the segment. Fails busy (as touch), with the
  // cancellation of `ctx` (the client went away), with ffmpeg's failure, or kind not_found for
  // a segment number beyond the video.
  core::Result<std::string> segment(const core::Context& ctx, const Source& source, int segment,
                                    const OpenFn& open);
  // The path of the segment when it is made, without waiting or starting anything (for the
  // network threads); the player is noted as for touch.
  std::optional<std::string> made(const Source& source, int segment);

  // How many conversions there are, and how many ffmpeg runs.
  std::size_t conversions() const;
  std::size_t runs() const;
  const std::string& dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvaro::conversion
