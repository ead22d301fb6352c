#include "web/media.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <type_traits>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "metadata/metadata.hpp"
#include "seekpreview/seekpreview.hpp"
#include "sidecar/sidecar.hpp"
#include "web/http/fileserve.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// A subtitle converted to WebVTT while it is sent. A file changed since its length was
// measured fails the reply instead of sending more or fewer bytes than announced.
class ConvertedBody final : public http::BodySource {
 public:
  ConvertedBody(sidecar::WebVttReader reader, std::uint64_t size)
      : reader_(std::move(reader)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  core::Result<std::size_t> read(std::span<char> buffer) override {
    if (offset_ == piece_.size()) {
      piece_ = TELVARO_TRY(reader_.next());
      offset_ = 0;
      if (piece_.size() > size_ - sent_ || (piece_.empty() && sent_ != size_)) {
        return core::fail("subtitle file changed while it was sent");
      }
    }
    const std::size_t n = std::min(buffer.size(), piece_.size() - offset_);
    std::copy_n(piece_.data() + offset_, n, buffer.data());
    offset_ += n;
    sent_ += n;
    return n;
  }

 private:
  sidecar::WebVttReader reader_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
  std::string_view piece_;  // the reader's current piece, from offset_ on not yet sent
  std::size_t offset_ = 0;
};

// The row of the route's {id}, read with `get` (which waits for a connection) on a worker, and
// with `try_get` (nothing when no connection is free at once) on a network thread, whose
// reply then asks for a worker.
template <class Get, class TryGet>
auto row_here(const Request& request, const Get& get, const TryGet& try_get)
    -> std::expected<typename std::invoke_result_t<Get, std::int64_t>::value_type, Response> {
  auto id = core::parse_integer<std::int64_t>(request.param("id"));
  if (!id) return std::unexpected(Response::not_found());
  auto failed = [](const core::Error& error) {
    return std::unexpected(error.is(core::ErrorKind::not_found) ? Response::not_found()
                                                                : Response::failure(error));
  };
  if (request.may_wait) {
    auto row = get(*id);
    if (!row) return failed(row.error());
    return std::move(*row);
  }
  auto found = try_get(*id);
  if (!found) return failed(found.error());
  if (!*found) return std::unexpected(Response::on_worker());
  return std::move(**found);
}

std::expected<library::Video, Response> video_here(const library::Service& lib,
                                                   const Request& request) {
  return row_here(
      request, [&](std::int64_t id) { return lib.get(request.ctx, id); },
      [&](std::int64_t id) { return lib.try_get(request.ctx, id); });
}

Response vtt_file(const Request& request, http::OpenFile file) {
  Response reply;
  // Revalidated on every use: the track changes when the video file does.
  reply.headers.set("Cache-Control", "no-cache");
  return http::serve_file(request, std::move(file), "text/vtt; charset=utf-8", std::move(reply));
}

}  // namespace

std::expected<library::Video, Response> get_video(const library::Service& lib,
                                                  const Request& request) {
  auto id = core::parse_integer<std::int64_t>(request.param("id"));
  if (!id) return std::unexpected(Response::not_found());
  auto video = lib.get(request.ctx, *id);
  if (!video) {
    if (video.error().is(core::ErrorKind::not_found)) return std::unexpected(Response::not_found());
    return std::unexpected(Response::failure(video.error()));
  }
  return std::move(*video);
}

std::string attachment(std::string_view path) {
  const std::string_view name = core::base_name(path);
  // The plain name for clients that know no other: printable ASCII without quotes, backslashes
  // and percent signs (which some clients decode), everything else an underscore; the name
  // exactly, in UTF-8 with every byte outside the plain letters percent-encoded, for the rest.
  std::string plain, exact;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte < 0x7f;
    plain += printable && c != '"' && c != '\\' && c != '%' ? c : '_';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || std::string_view("!#$&+-.^_`|~").contains(c);
    if (letter) {
      exact += c;
    } else {
      exact += fmt::format("%{:02X}", byte);
    }
  }
  if (plain.empty()) plain = "video";
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, exact);
}

std::string_view mime_for(std::string_view container, std::string_view path) {
  const std::string c = core::ascii_lower(container);
  if (c == "matroska") return "video/x-matroska";
  if (c == "webm") return "video/webm";
  if ((c == "mov" || c == "quicktime") && core::lower_extension(path) == ".mov") {
    return "video/quicktime";
  }
  return "video/mp4";
}

Response stream(const library::Service& lib, const std::vector<std::string>& libraries,
                const Request& request) {
  // Only the file's path and container are read: every seek of a player comes this way.
  auto found = row_here(
      request, [&](std::int64_t id) { return lib.file_of(request.ctx, id); },
      [&](std::int64_t id) { return lib.try_file_of(request.ctx, id); });
  if (!found) return std::move(found.error());
  const library::VideoFile& video = *found;
  // The last scan found its drive not connected: the row waits for it, nothing is played.
  if (video.unavailable) return Response::text(404, "video unavailable: drive not connected");
  // A missing file, one that cannot be read, a folder or a pipe in the file's place, and a link
  // there or in a folder's place below the library folder all leave no video to send.
  auto fd = core::open_media(libraries, video.path);
  if (!fd) return Response::text(404, "video unavailable");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Response::failure(core::Error::from_errno(errno, "stat", video.path));
  }
  http::OpenFile file(fd->release(), static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec));
  Response reply;
  if (request.has_query("download")) {
    reply.headers.set("Content-Disposition", attachment(video.path));
  }
  return http::serve_file(request, std::move(file), mime_for(video.container, video.path),
                          std::move(reply));
}

Response thumbnail(const library::Service& lib, const Request& request) {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  const std::string& path = request.has_query("poster") ? video->poster : video->thumbnail;
  if (path.empty()) return Response::not_found();
  auto file = http::open_file(path);
  if (!file) {
    if (file.error().is(core::ErrorKind::not_exist)) return Response::not_found();
    if (file.error().is(core::ErrorKind::permission)) return Response::text(403, "403 Forbidden");
    return Response::text(500, "500 Internal Server Error");
  }
  std::string type(http::type_by_extension(path));
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
    type = http::sniff_type(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  Response reply;
  reply.headers.set("Cache-Control", "public, max-age=86400");
  return http::serve_file(request, std::move(*file), type, std::move(reply));
}

namespace {

// A file of a set of seek previews as a reply, or 404 when there is none.
Response seek_file(const Request& request, const std::string& path, std::string_view type,
                   std::string_view cache) {
  auto file = http::open_file(path);
  if (!file) {
    if (file.error().is(core::ErrorKind::not_exist)) return Response::not_found();
    if (file.error().is(core::ErrorKind::permission)) return Response::text(403, "403 Forbidden");
    return Response::text(500, "500 Internal Server Error");
  }
  Response reply;
  reply.headers.set("Cache-Control", std::string(cache));
  return http::serve_file(request, std::move(*file), type, std::move(reply));
}

seekpreview::Version version_of(const library::Video& video) {
  return {video.id, video.size, video.modified_at};
}

}  // namespace

Response seek_track(const library::Service& lib, const std::string& dir, const Request& request) {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  const std::string set = seekpreview::set_dir(dir, version_of(*video));
  return seek_file(request, set + "/" + std::string(seekpreview::kTrackName),
                   "text/vtt; charset=utf-8", "no-cache");
}

Response seek_sheet(const library::Service& lib, const std::string& dir, const Request& request) {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  const std::string_view sheet = request.param("sheet");
  // "<n>.jpg" for a whole number n from 1, written without a sign or a leading zero: nothing
  // else names a file of the set.
  if (!sheet.ends_with(".jpg") || sheet.size() < 5 || sheet.size() > 12 || sheet.front() == '0' ||
      !std::all_of(sheet.begin(), sheet.end() - 4, [](char c) { return c >= '0' && c <= '9'; })) {
    return Response::not_found();
  }
  // A sheet of an earlier version of the file is gone with it.
  if (request.param("version") != seekpreview::version_name(version_of(*video))) {
    return Response::not_found();
  }
  const std::string set = seekpreview::set_dir(dir, version_of(*video));
  return seek_file(request, set + "/" + std::string(sheet), "image/jpeg",
                   "public, max-age=31536000, immutable");
}

Response external_subtitle(const library::Service& lib, const logging::Logger& log,
                           const Request& request) {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  auto index = core::parse_integer<std::int32_t>(request.param("index"));
  if (!index || *index < 0) return Response::not_found();
  auto subtitles = sidecar::find(video->path);
  if (!subtitles || static_cast<std::size_t>(*index) >= subtitles->size()) {
    return Response::not_found();
  }
  const sidecar::Subtitle& subtitle = (*subtitles)[static_cast<std::size_t>(*index)];
  if (!subtitle.playable) return Response::not_found();
  // Gone, or a link or a pipe in the file's place since the folder was listed, is not found.
  // Other failures name the file by its name alone: the reply never shows where it lies, the
  // log does.
  auto failed = [&](const core::Error& error) {
    if (error.is(core::ErrorKind::not_exist)) return Response::not_found();
    log.warn("subtitle", "path", subtitle.path, "error", error);
    if (error.is(core::ErrorKind::too_large)) {
      return Response::text(422, fmt::format("subtitle {}: a line is longer than {} KiB",
                                             subtitle.name, sidecar::kMaxLine / 1024));
    }
    return Response::text(500, fmt::format("subtitle {} could not be read", subtitle.name));
  };
  auto reader = sidecar::WebVttReader::open(subtitle);
  if (!reader) return failed(reader.error());
  Response reply(200);
  reply.headers.set("Content-Type", "text/vtt; charset=utf-8");
  reply.headers.set("Cache-Control", "no-cache");
  if (reader->unchanged()) {
    // WebVTT in UTF-8 already: the file's bytes go out unchanged, read from the file while
    // they are sent. The open never waits (a pipe named like a subtitle is refused).
    auto file = http::open_file(subtitle.path);
    if (!file) return failed(file.error());
    const std::uint64_t size = file->size();
    reply.source = http::FileBody::range(file->release(), 0, size);
    return reply;
  }
  // Converted while it is sent, so that a file of any size costs a few pieces of memory. The
  // reply's length is known only by converting once without keeping the output; that pass
  // also finds a line too long before anything is sent.
  std::uint64_t size = 0;
  for (;;) {
    auto piece = reader->next();
    if (!piece) return failed(piece.error());
    if (piece->empty()) break;
    size += piece->size();
  }
  auto again = sidecar::WebVttReader::open(subtitle);
  if (!again) return failed(again.error());
  reply.source = std::make_unique<ConvertedBody>(std::move(*again), size);
  return reply;
}

Response embedded_subtitle(const library::Service& lib, const std::vector<std::string>& libraries,
                           tracks::Cache& cache, const tracks::Tool& tool,
                           const logging::Logger& log, const Request& request) {
  auto video = video_here(lib, request);
  if (!video) return std::move(video.error());
  auto stream = core::parse_integer<std::int32_t>(request.param("stream"));
  if (!stream || *stream < 0) return Response::not_found();
  // Only a stream the probe found to be a text subtitle track of this video is ever handed to
  // ffmpeg; an unreadable track list has none.
  auto tracks = metadata::parse_subtitle_json(video->subtitle_json);
  if (!tracks) return Response::not_found();
  auto track = std::find_if(tracks->begin(), tracks->end(),
                            [&](const metadata::Subtitle& t) { return t.index == *stream; });
  if (track == tracks->end() || tracks::kind_of(track->codec) != tracks::Kind::text) {
    return Response::not_found();
  }
  // The cache file is named after the file as it is now: a changed file is extracted again.
  // ffmpeg reads the file opened here, as the scan finds it below its library folder.
  tracks::TrackKey key{.video_id = video->id, .stream = *stream};
  auto file = core::open_media(libraries, video->path);
  if (!file) return Response::text(404, "video unavailable");
  {
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) {
      return Response::failure(core::Error::from_errno(errno, "stat", video->path));
    }
    key.size = static_cast<std::int64_t>(st.st_size);
    key.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  }
  if (auto cached = http::open_file(cache.path(key))) return vtt_file(request, std::move(*cached));
  // Extraction runs ffmpeg: never on a network thread.
  if (!request.may_wait) return Response::on_worker();
  const auto start = std::chrono::steady_clock::now();
  auto got = cache.get(request.ctx, tool, key, file->get());
  if (!got) return Response::failure(got.error());
  if (got->extracted) {
    log.info("subtitle track extracted", "video_id", video->id, "stream", *stream, "duration",
             std::chrono::steady_clock::now() - start);
  }
  auto cached = http::open_file(got->path);
  if (!cached) return Response::failure(cached.error());
  return vtt_file(request, std::move(*cached));
}

}  // namespace telvaro::web
