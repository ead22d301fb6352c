#include "web/playback.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "metadata/codecs.hpp"
#include "metadata/metadata.hpp"
#include "sidecar/sidecar.hpp"
#include "web/app.hpp"
#include "web/media.hpp"
#include "web/security.hpp"

namespace telvaro::web {

using http::Request;
using http::Response;

std::string_view playback_mime(std::string_view container, std::string_view path) {
  const std::string c = core::ascii_lower(container);
  // ffprobe names WebM and Matroska alike; the file's name tells them apart.
  if (c == "matroska" || c == "webm") {
    return core::lower_extension(path) == ".webm" ? "video/webm" : "video/x-matroska";
  }
  if (c == "mov" || c == "mp4" || c == "quicktime") return "video/mp4";
  if (c == "mpegts") return "video/mp2t";
  if (c == "avi") return "video/x-msvideo";
  if (c == "ogg") return "video/ogg";
  if (c == "mpeg") return "video/mpeg";
  if (c == "flv") return "video/x-flv";
  if (c == "asf") return "video/x-ms-asf";
  // A container no browser plays as a file: asked about, the browser says so.
  return "application/octet-stream";
}

Response playback_facts(const library::Service& lib, bool convert_video,
                        std::string_view audio_language, const Request& request) {
  auto found = get_video(lib, request);
  if (!found) return std::move(found.error());
  const library::Video& v = *found;
  // A stored list that does not read is as good as none: the video is judged without sound.
  auto tracks = metadata::parse_audio_json(v.audio_json);
  const std::vector<metadata::Audio> audio =
      tracks ? std::move(*tracks) : std::vector<metadata::Audio>{};

  std::string json;
  core::JsonWriter w(json);
  w.begin_object()
      .field("id", v.id)
      .field("duration", v.duration)
      .field("container", v.container)
      .field("mime", playback_mime(v.container, v.path))
      .field("direct", fmt::format("/stream/{}", v.id));
  w.key("video");
  if (v.video_codec.empty()) {
    w.null();
  } else {
    const std::int32_t bits = v.bit_depth.value_or(0);
    const std::string profile = v.video_profile.value_or("");
    const std::string codecs = metadata::video_codecs({.codec = v.video_codec,
                                                       .profile = profile,
                                                       .level = v.video_level,
                                                       .bit_depth = bits,
                                                       .width = v.width,
                                                       .height = v.height});
    // A fact the row lacks (probed before it was kept) is null, not a guess.
    auto optional_text = [&](std::string_view key, const std::optional<std::string>& text) {
      w.key(key);
      text ? w.value(*text) : w.null();
    };
    auto optional_number = [&](std::string_view key, const std::optional<std::int32_t>& n) {
      w.key(key);
      n ? w.value(static_cast<std::int64_t>(*n)) : w.null();
    };
    w.begin_object().field("codec", v.video_codec);
    optional_text("profile", v.video_profile);
    optional_number("level", v.video_level);
    optional_text("pix_fmt", v.pix_fmt);
    optional_number("bit_depth", v.bit_depth);
    w.field("width", v.width).field("height", v.height).field("codecs", codecs).end_object();
  }
  w.key("audio").array(audio, [](core::JsonWriter& a, const metadata::Audio& track) {
    a.begin_object()
        .field("index", track.index)
        .field("codec", track.codec)
        .field("codecs", metadata::audio_codecs(track.codec, track.profile))
        .field("language", track.language)
        // The two-letter code the settings name languages by ("ger" and "deu" are "de").
        .field("language_code", sidecar::language_code(track.language))
        .field("channels", track.channels)
        .field("default", track.is_default)
        .field("title", track.title)
        .end_object();
  });
  w.field("audio_language", audio_language)
      .field("convert_video", convert_video)
      .field("hls", fmt::format("/hls/{}/", v.id))
      .end_object();
  Response reply = App::write_json(200, json);
  // The facts change with a rescan of the file and with the setting.
  reply.headers.set("Cache-Control", "no-cache");
  return reply;
}

Response external_playlist(const library::Service& lib, const Request& request) {
  auto found = get_video(lib, request);
  if (!found) return std::move(found.error());
  const library::Video& v = *found;
  const auto authority = link_authority(request);
  if (!authority) return Response::text(400, "invalid Host header");
  // Behind a proxy that ends TLS the player must come the way the browser came.
  const std::string_view forwarded = request.headers.value("X-Forwarded-Proto");
  const std::string_view scheme = core::ascii_lower(forwarded) == "https" ? "https" : "http";
  // A title is one line of the playlist: its line breaks and other controls become spaces.
  std::string title = library::display_name(v);
  for (char& c : title) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  const auto seconds = v.duration > 0 ? static_cast<std::int64_t>(std::lround(v.duration)) : -1;
  Response reply(200);
  reply.headers.set("Content-Type", "audio/x-mpegurl");
  const std::string_view name = core::base_name(v.path);
  const std::string stem(name.substr(0, name.size() - core::extension(name).size()));
  reply.headers.set("Content-Disposition", attachment(stem + ".m3u"));
  reply.headers.set("Cache-Control", "no-store");
  reply.body = fmt::format("#EXTM3U\n#EXTINF:{},{}\n{}://{}/stream/{}\n", seconds, title, scheme,
                           *authority, v.id);
  return reply;
}

}  // namespace telvaro::web
