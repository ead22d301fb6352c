#pragma once
// The two per-video pages: the detail page with its facts, tracks, sidecar subtitles and
// metadata panels, and the player. Both are filled from one catalogue row and one listing
// of the video's folder.

#include <expected>
#include <functional>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string>
#include <vector>

#include "library/library.hpp"
#include "sidecar/sidecar.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

namespace mustache = kainjow::mustache;

// What the detail page shows of a stored AniDB record.
struct AniDBPanel {
  struct Title {
    std::string language, kind, text;
  };
  struct Creator {
    std::string type, name;
  };
  std::int64_t id = 0;
  std::string type;
  std::int64_t episodes = 0;
  std::string start_date, end_date, description;
  double rating = 0;
  std::vector<Title> titles;
  std::vector<std::string> tags;
  std::vector<Creator> creators;
};

// The stored record of the column anidb_json; nothing when it does not decode or has no id
// (the column's default "{}").
std::optional<AniDBPanel> decode_anidb(std::string_view json);

// A track list column as script text: the stored JSON list, re-encoded so that nothing in it
// can end the script; "[]" for null, an empty or an unreadable value.
std::string track_json(std::string_view stored);

// The values the two templates read besides the page frame's ("Video" and the page's own).
void add_detail_view(mustache::data& view, const library::Video& video,
                     const std::vector<sidecar::Subtitle>& subtitles,
                     const std::optional<AniDBPanel>& anidb, std::string_view language);
void add_watch_view(mustache::data& view, const library::Video& video,
                    const std::vector<sidecar::Subtitle>& subtitles,
                    std::string_view preferred_audio, std::string_view preferred_subtitle,
                    std::string_view language);

// The player's offer of the next episode of the series when this one ends; none without one.
void add_next_episode_view(mustache::data& view, const std::optional<library::Video>& next);

// A page ready to be rendered in the page frame: the template, the browser title, the extra
// style sheets, and what the template reads beyond the frame, added for the interface language.
struct VideoPage {
  std::string template_name;
  std::string title;
  std::vector<std::string> styles;
  std::function<void(mustache::data& view, std::string_view language)> extend;
};

// GET /video/{id} and GET /watch/{id}: the page, or the reply get_video decided on (404, 500).
// The player shows the seek previews from the seek folder `seek_dir` when the file as it is now
// has them.
std::expected<VideoPage, http::Response> detail(const library::Service& lib,
                                                const http::Request& request);
std::expected<VideoPage, http::Response> watch(const library::Service& lib,
                                               const http::Request& request,
                                               std::string preferred_audio,
                                               std::string preferred_subtitle,
                                               const std::string& seek_dir = {});

}  // namespace telvaro::web
