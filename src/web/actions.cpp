/*
 * Turns one request about one video into a change in the library, a set of preview images, a
 * stored poster or a started program. Each handler first looks the video up with get_video and
 * returns that lookup's error reply as it is, so nothing else is checked or done for a video that
 * was not found. Input is checked next and answered with 400 when it is unusable, and only then
 * does the work run, its error going through Response::failure. Success ends either in a redirect
 * to the video's page or in an empty 204.
 */
#include "web/actions.hpp"

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "thumbnail/thumbnail.hpp"
#include "web/http/fileserve.hpp"
#include "web/http/form.hpp"
#include "web/http/multipart.hpp"
#include "web/json_bodies.hpp"
#include "web/media.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// Status 303 makes the browser fetch the page with GET after its POST, so reloading that page does
// not send the action again.
Response back_to(std::int64_t id) {
  return Response::redirect(303, "/video/" + std::to_string(id));
}

// Writes `content` as `target` whole, so that the target only ever holds a complete image,
// also while two uploads for one video race.
core::Result<void> write_atomically(const std::string& target, std::string_view content) {
  auto file = TELVARO_TRY(core::ReplacingFile::create(target, 0644, ".upload-"));
  TELVARO_TRY(file.set_mode(0644));  // whatever the umask, as the posters were always written
  TELVARO_TRY(file.write(content));
  return file.commit();
}

}  // namespace

Response Actions::progress(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  auto report = read_progress(request.body);
  if (!report) return Response::text(400, "invalid JSON");
  // The position may run up to 30 past the stored duration: with a duration of 100, 130 is saved
  // and 131 is refused. With a duration of 0, positions up to 30 still pass.
  if (report->position < 0 || report->position > video->duration + 30) {
    return Response::text(400, "invalid position");
  }
  if (auto done = lib.update_progress(request.ctx, video->id, report->position, report->watched);
      !done) {
    return Response::failure(done.error());
  }
  return Response::empty(204);
}

Response Actions::favorite(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  if (auto done = lib.toggle_favorite(request.ctx, video->id); !done) {
    return Response::failure(done.error());
  }
  return back_to(video->id);
}

Response Actions::update_metadata(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  // Values from the body come before those of the query.
  auto fields = http::parse_form(request, http::OtherBody::ignore);
  if (!fields) return Response::text(400, fields.error().message());
  auto first = [&](std::string_view key) { return http::form_value(*fields, key); };
  if (auto done = lib.update_metadata(request.ctx, video->id, first("title"), first("description"),
                                      first("tags"));
      !done) {
    return Response::failure(done.error());
  }
  return back_to(video->id);
}

Response Actions::regenerate_thumbnail(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  // An empty std::function throws when called, so a missing generator is answered here instead.
  if (!regenerate) return Response::text(500, "thumbnail generator unavailable");
  if (auto made = regenerate(request.ctx, video->id, video->path,
                             thumbnail::preview_span(video->duration, video->video_duration));
      !made) {
    return Response::failure(made.error());
  }
  return back_to(video->id);
}

Response Actions::upload_poster(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  // The same limit and text as kPosterRoute. It counts the whole multipart body, boundaries and
  // part headers included, so the image itself has to be somewhat smaller than 12 MiB.
  if (request.body.size() > kPosterBodyLimit)
    return Response::text(400, "Bild ungültig oder zu groß");
  auto parts = http::parse_multipart(request.headers.value("Content-Type"), request.body);
  if (!parts) return Response::text(400, "Bild ungültig oder zu groß");
  // Points into `parts`, which therefore has to stay alive and unchanged until the image is
  // written.
  const http::FormPart* poster = nullptr;
  for (const auto& p : *parts) {
    // A plain field named "poster" without a filename is passed over; of several files under that
    // name the first is taken.
    if (p.name == "poster" && p.filename) {
      poster = &p;
      break;
    }
  }
  if (!poster) return Response::text(400, "http: no such file");
  std::string ext = core::lower_extension(*poster->filename);
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp") {
    return Response::text(400, "Nur JPG, PNG oder WebP");
  }
  // The name alone proves nothing: the first bytes must be those of one of the three image
  // formats, and the stored file is named after the format it really has, since the name's
  // extension decides the type it is served with.
  const std::string_view type = http::sniff_type(poster->content.substr(0, 16));
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") {
    return Response::text(400, "Nur JPG, PNG oder WebP");
  }
  // A fitting extension is kept, so JPEG data sent as "a.jpeg" stays ".jpeg", while JPEG data sent
  // as "a.png" is stored as ".jpg".
  if (http::type_by_extension(ext) != type) {
    ext = type == "image/jpeg" ? ".jpg" : type == "image/png" ? ".png" : ".webp";
  }
  if (auto made = core::make_dirs(posters_dir, 0755); !made) return Response::failure(made.error());
  // Only the extension can come from the client's filename; the rest is the folder and the id, as
  // in "data/posters/7.png" for video 7.
  const std::string target = posters_dir + "/" + std::to_string(video->id) + ext;
  // The file is written before the library learns its path, so a failed write leaves the library's
  // poster entry untouched.
  if (auto written = write_atomically(target, poster->content); !written) {
    return Response::failure(written.error());
  }
  if (auto stored = lib.set_poster(request.ctx, video->id, target); !stored) {
    return Response::failure(stored.error());
  }
  return back_to(video->id);
}

Response Actions::set_watched(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  // An unreadable body gives no value at all, which is distinct from a readable false that clears
  // the mark.
  auto watched = read_watched_mark(request.body);
  if (!watched) return Response::text(400, "invalid JSON");
  if (auto done = lib.set_watched(request.ctx, video->id, *watched); !done) {
    return Response::failure(done.error());
  }
  return Response::empty(204);
}

Response Actions::reset_progress(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  if (auto done = lib.reset_progress(request.ctx, video->id); !done) {
    return Response::failure(done.error());
  }
  return back_to(video->id);
}

Response Actions::reveal_video(const Request& request) const {
  auto video = get_video(lib, request);
  if (!video) return std::move(video.error());
  // The request learns at once whether the program started and never waits for it to end.
  auto started = file_managers->start(request.ctx, {file_manager, {"/select,", video->path}});
  if (!started) return Response::failure(started.error());
  return Response::empty(204);
}

}  // namespace telvaro::web
