/*
 * Answers a player's two kinds of request for a converted video: the playlist and the single
 * segments. Both read the video, mode and audio track from the request, and source_of turns these
 * into a conversion::Source by way of the catalogue, the opened file and its key frames. A step
 * that cannot go on hands back the finished error reply, which the caller sends as it is. Nothing
 * is kept here between requests: the catalogue, the conversions and the log are reached through
 * Hls.
 */
#include "web/hls.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "i18n/i18n.hpp"
#include "metadata/metadata.hpp"
#include "web/http/fileserve.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// How long a player told that all conversions are taken waits before it asks again.
constexpr std::string_view kRetryAfter = "10";

// The sentence goes out as the "error" field of a JSON object. no-store keeps a refusal that may
// soon be over, such as a busy one, from being answered out of a cache.
Response json_error(int status, std::string_view sentence) {
  std::string json;
  core::JsonWriter(json).begin_object().field("error", sentence).end_object();
  json += '\n';
  Response r(status);
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Cache-Control", "no-store");
  r.body = std::move(json);
  return r;
}

Response busy(const std::string& language) {
  Response r = json_error(503, i18n::t(language, "hls.busy"));
  r.headers.set("Retry-After", std::string(kRetryAfter));
  return r;
}

// The reply to a failed conversion request, by the failure's kind.
Response conversion_failure(const core::Error& error, const std::string& language) {
  // Failures without a case of their own become a 500 that carries the error's message after the
  // translated sentence.
  switch (error.kind()) {
    case core::ErrorKind::busy:
      return busy(language);
    case core::ErrorKind::not_found:
      return Response::not_found();
    case core::ErrorKind::invalid:
      return json_error(422, i18n::t(language, "hls.no_picture"));
    default:
      return json_error(500,
                        fmt::format("{} {}", i18n::t(language, "hls.failed"), error.message()));
  }
}

// What a request names: the video, the mode and the audio track.
struct Named {
  std::int64_t id = 0;
  conversion::Mode mode = conversion::Mode::remux;
  std::optional<std::int32_t> audio;
};

// Reads the three parameters strictly: an unknown mode, or an id or track that is not a number,
// gives nothing, which the callers answer with 404. An audio of "none" leaves the track empty, "1"
// gives track 1 and "-1" is refused.
std::optional<Named> named(const Request& request) {
  auto id = core::parse_integer<std::int64_t>(request.param("id"));
  auto mode = conversion::parse_mode(request.param("mode"));
  if (!id || !mode) return std::nullopt;
  Named n;
  n.id = *id;
  n.mode = *mode;
  if (request.param("audio") != "none") {
    auto audio = core::parse_integer<std::int32_t>(request.param("audio"));
    if (!audio || *audio < 0) return std::nullopt;
    n.audio = *audio;
  }
  return n;
}

// The conversion's source as the file is now, its key frames read first when none are kept for
// it; `open` opens the file again for ffmpeg. Fails with the reply to send.
std::expected<conversion::Source, Response> source_of(const Hls& hls, const config::Config& cfg,
                                                      const std::string& language,
                                                      const Request& request,
                                                      conversion::OpenFn& open) {
  auto n = named(request);
  if (!n) return std::unexpected(Response::not_found());
  // Refused before the catalogue is asked or the file is opened.
  if (n->mode == conversion::Mode::video && !cfg.convert_video) {
    return std::unexpected(json_error(403, i18n::t(language, "hls.video_off")));
  }
  auto video = hls.lib.get(request.ctx, n->id);
  if (!video) {
    if (video.error().is(core::ErrorKind::not_found)) return std::unexpected(Response::not_found());
    return std::unexpected(Response::failure(video.error()));
  }
  // The track is matched by its recorded index, not by its place in the list. An audio list that
  // cannot be parsed counts as not having the track, so the reply is 404.
  std::string audio_codec;
  if (n->audio) {
    auto tracks = metadata::parse_audio_json(video->audio_json);
    bool known = false;
    if (tracks) {
      for (const auto& t : *tracks) {
        if (t.index != *n->audio) continue;
        known = true;
        audio_codec = t.codec;
      }
    }
    if (!known) return std::unexpected(Response::not_found());
  }
  if (video->unavailable) {
    return std::unexpected(Response::text(404, "video unavailable: drive not connected"));
  }
  // The library list and the path are captured by copy, because `video` ends with this function
  // while hls_segment still passes `open` on to the conversion.
  open = [libraries = cfg.libraries, path = video->path]() -> core::Result<core::Fd> {
    auto fd = core::open_media(libraries, path);
    if (!fd) return core::fail(fd.error().reword("video unavailable"));
    return fd;
  };
  // Size, modification time and, when needed, key frames are all taken from this one descriptor,
  // so they describe the same file even if the path is replaced meanwhile.
  auto fd = open();
  if (!fd) return std::unexpected(Response::text(404, "video unavailable"));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(Response::failure(core::Error::from_errno(errno, "stat", video->path)));
  }
  conversion::Source source;
  source.video_id = n->id;
  source.size = static_cast<std::int64_t>(st.st_size);
  source.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  source.mode = n->mode;
  source.audio = n->audio;
  source.video_codec = video->video_codec;
  source.audio_codec = audio_codec;
  std::optional<std::vector<double>> key_frames;
  // Looked up by size and modification time too, so a changed file does not get the key frames of
  // its former content. A failed lookup ends the request; finding nothing leads to a fresh read.
  auto kept = hls.lib.key_frames(request.ctx, n->id, source.size, source.modified);
  if (!kept) return std::unexpected(Response::failure(kept.error()));
  if (*kept) key_frames = conversion::parse_key_frames(**kept);
  if (!key_frames) {
    const auto started = std::chrono::steady_clock::now();
    auto read = conversion::read_key_frames(request.ctx, cfg.ffprobe_path, fd->get());
    if (!read) return std::unexpected(conversion_failure(read.error(), language));
    hls.log.info("key frames read", "video_id", n->id, "key_frames", read->size(), "duration",
                 std::chrono::steady_clock::now() - started);
    auto stored = hls.lib.store_key_frames(request.ctx, n->id, source.size, source.modified,
                                           conversion::key_frames_text(*read));
    // Not fatal: the list just read still serves this request.
    if (!stored) hls.log.warn("key frames not kept", "video_id", n->id, "error", stored.error());
    key_frames = std::move(*read);
  }
  // Without a recorded duration the last key frame's time stands in: key frames at 0, 4 and 8
  // seconds give 8.
  source.duration = video->duration > 0 ? video->duration : key_frames->back();
  source.starts = conversion::segment_starts(*key_frames, source.duration);
  source.first_key_frame = key_frames->front();
  return source;
}

// The segment number of {file}: kInit for "init.mp4", n for "n.m4s".
std::optional<int> segment_number(std::string_view file) {
  // "init.mp4" is tested first, as it has no number. From "12.m4s" the last four characters are
  // cut, leaving 12; a negative number or other text gives nothing.
  if (file == "init.mp4") return conversion::kInit;
  if (!file.ends_with(".m4s")) return std::nullopt;
  auto n = core::parse_integer<int>(file.substr(0, file.size() - 4));
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

Response segment_file(const Request& request, const std::string& path) {
  auto file = http::open_file(path);
  // Removed in the moment between (the disk limit, the conversion's end): the player asks again.
  if (!file) return Response::not_found();
  Response reply;
  // A browser may store the segment but has to ask again before using it.
  reply.headers.set("Cache-Control", "no-cache");
  return http::serve_file(request, std::move(*file), "video/mp4", std::move(reply));
}

}  // namespace

// The playlist is worked out from the segment starts and the duration alone, so it does not wait
// for a segment to be made. `open` is filled by source_of but not needed afterwards.
Response hls_playlist(const Hls& hls, const config::Config& cfg, const std::string& language,
                      const Request& request) {
  conversion::OpenFn open;
  auto source = source_of(hls, cfg, language, request, open);
  if (!source) return std::move(source.error());
  if (auto touched = hls.conversions.touch(*source); !touched) {
    return conversion_failure(touched.error(), language);
  }
  Response r(200);
  r.headers.set("Content-Type", "application/vnd.apple.mpegurl");
  r.headers.set("Cache-Control", "no-cache");
  r.body = conversion::playlist(source->starts, source->duration);
  return r;
}

// Tries the cheap way first: a segment already made is found by video, mode and track alone,
// without the catalogue or the source file. Otherwise the full source is built and the conversion
// is asked for the segment.
Response hls_segment(const Hls& hls, const config::Config& cfg, const std::string& language,
                     const Request& request) {
  auto number = segment_number(request.param("file"));
  auto n = named(request);
  if (!number || !n) return Response::not_found();
  // A segment that is made goes out at once, wherever this runs.
  conversion::Source key;
  key.video_id = n->id;
  key.mode = n->mode;
  key.audio = n->audio;
  if (auto path = hls.conversions.made(key, *number)) return segment_file(request, *path);
  // Must stay ahead of source_of, which may run ffprobe, and of the wait for the conversion; a
  // caller that may not wait is sent to a worker instead.
  if (!request.may_wait) return Response::on_worker();
  conversion::OpenFn open;
  auto source = source_of(hls, cfg, language, request, open);
  if (!source) return std::move(source.error());
  auto path = hls.conversions.segment(request.ctx, *source, *number, open);
  if (!path) return conversion_failure(path.error(), language);
  return segment_file(request, *path);
}

}  // namespace telvaro::web
