#pragma once
// The subtitle tracks inside a video file. Which of them a browser can show: text tracks
// (SubRip, ASS/SSA, WebVTT, MP4 timed text) become WebVTT; picture tracks (Blu-ray PGS, DVB,
// DVD VobSub) cannot be shown at all. And the WebVTT of a text track, extracted by ffmpeg on
// first use and kept in a cache folder, one file per track and version of the video file, so
// that later requests cost one file lookup.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace telvaro::tracks {

enum class Kind {
  text,     // converts to WebVTT
  picture,  // drawn pictures: no browser shows them
  other,    // a codec nothing here converts (closed captions, teletext, unknown)
};

// The kind of an embedded subtitle track by its codec name as ffprobe gives it.
Kind kind_of(std::string_view codec);

// The version of one track to extract: the video's catalogue id, the track's stream index in
// the file, and the file's size and modification time when it was looked at.
struct TrackKey {
  std::int64_t video_id = 0;
  std::int32_t stream = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds
};

// How ffmpeg is run: its path (or a name on PATH) and the longest one extraction may take
// (zero or negative: no limit).
struct Tool {
  std::string ffmpeg = "ffmpeg";
  std::chrono::nanoseconds time_limit{};
};

// The cache folder for a thumbnail folder: the extracted tracks live beside a video's preview
// images, in the folder's subfolder "subtitles".
std::string cache_dir(std::string_view thumbnail_dir);

// Removes every cached track of video `id` (and what an extraction left half-done), never
// those of another video. Failures are ignored: what is left is only taken for video `id`.
void remove_cached(const std::string& dir, std::int64_t id);

// A track's cached file, and whether this request extracted it.
struct Cached {
  std::string path;
  bool extracted = false;
};

// The cache. One serves the whole program; safe to use from many threads at once.
class Cache {
 public:
  explicit Cache(std::string dir);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The file a track's WebVTT is kept in: "<id>.<stream>.<size>.<modified>.vtt" in the folder.
  std::string path(const TrackKey& key) const;

  // The cached file of the track, extracted first when it is missing: ffmpeg writes the
  // WebVTT of stream `key.stream` of the file open as `video` (read through that descriptor,
  // never through a path that may name another file by now) to a temporary file, which is renamed
  // into place only once it is complete, so a cache file is never half-written. The cached files of
  // other versions of the video (the file has changed) are removed then. Requests for a track that
  // is being extracted wait for that extraction instead of starting another; when it fails they get
  // its failure, and nothing is cached. An extraction stopped because its own request went away is
  // taken over by a request still waiting. Failures: "ffmpeg: <run failure> (<ffmpeg's output>)",
  // the cancellation of `ctx`, or the folder's or the file's own.
  core::Result<Cached> get(const core::Context& ctx, const Tool& tool, const TrackKey& key,
                           int video);

  // How many requests wait for an extraction of `key` that another one runs.
  std::size_t waiting(const TrackKey& key) const;

  const std::string& dir() const { return dir_; }

 private:
  struct Flight {
    bool done = false;
    std::size_t waiting = 0;
    std::optional<core::Error> failure;  // of a finished extraction
    bool abandoned = false;              // stopped by its own request's cancellation
  };
  core::Result<void> extract(const core::Context& ctx, const Tool& tool, const TrackKey& key,
                             int video, const std::string& target) const;

  const std::string dir_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by cache file path; guarded by mu_
};

}  // namespace telvaro::tracks
