/*
 * Builds what the detail page and the watch page of one video show. detail and watch look the
 * video up, gather what lies beside it (subtitle files, the AniDB record, the next episode, the
 * seek preview) and return a VideoPage, or a ready Response when there is no page to show. The
 * page carries an extend closure that fills the mustache view once the language is known; it runs
 * after its maker has returned, so it owns copies of all it uses. Stored JSON is decoded
 * leniently: an unreadable column costs its panel or track list, not the page.
 */
#include "web/video_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "i18n/i18n.hpp"
#include "metadata/metadata.hpp"
#include "seekpreview/seekpreview.hpp"
#include "tracks/tracks.hpp"
#include "web/actions.hpp"
#include "web/media.hpp"
#include "web/view.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// A value of a JSON object as the given type; a missing key or null gives the zero value and a
// value of another type makes the whole record unreadable (the exception is caught above).
template <class T>
T member(const nlohmann::json& object, const char* key) {
  // On a JSON value that is not an object, find gives end(), so a list entry such as a bare number
  // yields zero values here instead of an exception.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return T{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::runtime_error("not text");
  } else if constexpr (std::is_integral_v<T>) {
    // A number written with a fraction or exponent, such as 12.0, is a float to the parser and is
    // refused, not rounded.
    if (!it->is_number_integer()) throw std::runtime_error("not an integer");
  } else {
    // Whole numbers pass here too: a rating stored as 8 is read as 8.0.
    if (!it->is_number()) throw std::runtime_error("not a number");
  }
  return it->get<T>();
}

// Like member, but for lists: missing or null reads as empty, and another type throws. The result
// refers into `object`, which must outlive it; the shared empty array is static so that this case
// has something lasting to refer to as well.
const nlohmann::json& list_member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw std::runtime_error("not a list");
  return *it;
}

mustache::data subtitle_list(const std::vector<sidecar::Subtitle>& subtitles, bool playable_only) {
  mustache::data list(mustache::data::type::list);
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    const auto& s = subtitles[i];
    if (playable_only && !s.playable) continue;
    mustache::data item;
    // The position in the full list, not among the entries shown: with the second of three
    // subtitles left out, the others keep 0 and 2. add_watch_view numbers its tracks the same way.
    item.set("Index", number(static_cast<std::int64_t>(i)));
    item.set("Name", s.name);
    item.set("Language", s.language);
    item.set("Format", s.format);
    item.set("Playable", flag(s.playable));
    list.push_back(item);
  }
  return list;
}

// The embedded subtitle tracks as the probe stored them; none when the column is unreadable.
std::vector<metadata::Subtitle> embedded_tracks(const library::Video& v) {
  auto tracks = metadata::parse_subtitle_json(v.subtitle_json);
  return tracks ? std::move(*tracks) : std::vector<metadata::Subtitle>{};
}

// A track's language as the player compares it with the preferred one: the two-letter code
// that subtitle file names give too ("ger" and "deu" are "de"), else the tag itself, "und"
// for none.
std::string track_language(std::string_view tag) {
  if (auto code = sidecar::language_code(tag); !code.empty()) return std::string(code);
  if (tag.empty()) return "und";
  return core::ascii_lower(tag);
}

// A failed search counts as no subtitles, so the page is still shown. Both pages number the files
// by their order in this result.
std::vector<sidecar::Subtitle> find_subtitles(const std::string& path) {
  auto found = sidecar::find(path);
  return found ? std::move(*found) : std::vector<sidecar::Subtitle>{};
}

}  // namespace

// Reads the stored AniDB record into the panel's fields. The result is none for text that is not
// JSON, for a document that is not an object, and for a single field of the wrong type: member and
// list_member throw, and the catch below drops the whole record rather than showing half of it.
std::optional<AniDBPanel> decode_anidb(std::string_view json) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return std::nullopt;
    AniDBPanel p;
    p.id = member<std::int64_t>(doc, "id");
    // A missing or null id reads as 0 as well, so this also turns away records without one.
    if (p.id == 0) return std::nullopt;
    p.type = member<std::string>(doc, "type");
    p.episodes = member<std::int64_t>(doc, "episodes");
    p.start_date = member<std::string>(doc, "start_date");
    p.end_date = member<std::string>(doc, "end_date");
    p.description = member<std::string>(doc, "description");
    // The rating is optional at both levels: when "ratings" or "permanent" is absent or not an
    // object, the panel keeps its initial rating. A "value" that is there but is not a number
    // still makes the whole record unreadable.
    if (auto r = doc.find("ratings"); r != doc.end() && r->is_object()) {
      if (auto perm = r->find("permanent"); perm != r->end() && perm->is_object()) {
        p.rating = member<double>(*perm, "value");
      }
    }
    for (const auto& t : list_member(doc, "titles")) {
      p.titles.push_back({member<std::string>(t, "language"), member<std::string>(t, "kind"),
                          member<std::string>(t, "text")});
    }
    for (const auto& t : list_member(doc, "tags")) p.tags.push_back(member<std::string>(t, "name"));
    for (const auto& c : list_member(doc, "creators")) {
      p.creators.push_back({member<std::string>(c, "type"), member<std::string>(c, "name")});
    }
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The stored track list as JSON for the page's script. It is parsed and written anew, not passed
// through, and whatever is not a valid array becomes "[]", so the script can rely on getting a
// list.
std::string track_json(std::string_view stored) {
  try {
    auto doc = nlohmann::json::parse(stored);
    if (doc.is_array()) return core::to_wire_json(doc);
  } catch (const std::exception&) {
  }
  return "[]";
}

// Fills the detail page's view: the video itself, "Detail" with its texts, flags and script
// values, the subtitle files, and the AniDB panel. Most optional parts get a Has… flag beside
// their value, since the value is set even when it is empty or zero.
void add_detail_view(mustache::data& view, const library::Video& v,
                     const std::vector<sidecar::Subtitle>& subtitles,
                     const std::optional<AniDBPanel>& anidb, std::string_view language) {
  view.set("Video", video_view(v, language));
  mustache::data d;
  // 23.976 shows as "23.98". The point stays in every language, unlike in the rating below.
  d.set("FPSText", fmt::format("{:.2f}", v.fps));
  d.set("Tags", v.tags);
  d.set("Description", v.description);
  // What the user, an online source or an NFO file told of the video.
  auto chips = [](std::string_view column) {
    // Splits a comma-separated column into chips, trimming each piece and dropping empty ones:
    // "Drama, ,Crime" gives Drama and Crime. A column without any usable piece gives an empty list
    // and false.
    mustache::data list(mustache::data::type::list);
    bool any = false;
    while (true) {
      const auto comma = column.find(',');
      const std::string_view piece = core::trim_space(column.substr(0, comma));
      if (!piece.empty()) {
        mustache::data item;
        item.set("Name", std::string(piece));
        // The same text escaped for use in a search address; Name stays as written for display.
        item.set("Search", core::form_escape(piece));
        list.push_back(item);
        any = true;
      }
      // This must come before the prefix is removed: after the last piece comma is npos, and npos
      // + 1 wraps to 0, so nothing would be removed and the loop would not end.
      if (comma == std::string_view::npos) break;
      column.remove_prefix(comma + 1);
    }
    return std::pair{std::move(list), any};
  };
  auto [genre_list, any_genre] = chips(v.genres);
  auto [tag_list, any_tag] = chips(v.tags);
  d.set("GenreList", genre_list);
  d.set("HasGenres", flag(any_genre));
  d.set("TagList", tag_list);
  d.set("HasTags", flag(any_tag));
  d.set("HasDescription", flag(!core::trim_space(v.description).empty()));
  d.set("HasAbout", flag(any_genre || any_tag || !core::trim_space(v.description).empty()));
  d.set("HasYear", flag(v.year != 0));
  d.set("Year", number(v.year));
  d.set("HasRating", flag(v.rating > 0));
  std::string rating_text = fmt::format("{:.1f}", v.rating);
  // Every language but English gets a decimal comma: 7.5 shows as "7,5".
  if (language != "en") std::replace(rating_text.begin(), rating_text.end(), '.', ',');
  d.set("RatingText", rating_text);
  d.set("HasParsedSeries", flag(!v.parsed_series.empty()));
  d.set("ParsedSeries", v.parsed_series);
  d.set("ParsedSeason", number(v.parsed_season));
  d.set("ParsedEpisode", number(v.parsed_episode));
  d.set("ReleaseGroup", v.release_group);
  d.set("DetectedQuality", v.detected_quality);
  // At most one of these three flags is set. A video with a poster but no thumbnail sets none of
  // them.
  d.set("ShowPosterAndScreenshot", flag(!v.poster.empty() && !v.thumbnail.empty()));
  d.set("ShowThumbnailOnly", flag(v.poster.empty() && !v.thumbnail.empty()));
  d.set("ShowPlaceholder", flag(v.poster.empty() && v.thumbnail.empty()));
  // Script values: every one JSON-encoded with <, > and & escaped.
  d.set("VideoIDJSON", std::to_string(v.id));
  d.set("CanReveal", flag(kRevealOffered));
  d.set("AudioJSON", track_json(v.audio_json));
  d.set("SubtitleJSON", track_json(v.subtitle_json));
  // The tracks inside the file that the player cannot offer, and why.
  mustache::data unplayable(mustache::data::type::list);
  bool any_unplayable = false;
  for (const auto& track : embedded_tracks(v)) {
    const auto kind = tracks::kind_of(track.codec);
    // Text tracks are left out here because add_watch_view offers exactly those to the player; the
    // two conditions must stay opposites, or a track would appear in both places or in neither.
    if (kind == tracks::Kind::text) continue;
    mustache::data item;
    // "und" is the code for a language nobody determined.
    const bool unknown = track.language.empty() || track.language == "und";
    item.set("Language",
             unknown ? std::string(i18n::t(language, "video.unknown_language")) : track.language);
    item.set("Codec", track.codec);
    item.set("Title", track.title);
    item.set("HasTitle", flag(!track.title.empty()));
    item.set("Reason", std::string(i18n::t(language, kind == tracks::Kind::picture
                                                         ? "video.picture_subtitle"
                                                         : "video.unsupported_subtitle")));
    unplayable.push_back(item);
    any_unplayable = true;
  }
  d.set("UnplayableTracks", unplayable);
  d.set("HasUnplayableTracks", flag(any_unplayable));
  view.set("Detail", d);

  // All files are listed here, the unplayable ones included; each item's Playable flag tells them
  // apart.
  view.set("ExternalSubtitles", subtitle_list(subtitles, false));
  view.set("HasExternalSubtitles", flag(!subtitles.empty()));
  view.set("ExternalSubtitleCount", number(static_cast<std::int64_t>(subtitles.size())));

  if (anidb) {
    mustache::data a;
    a.set("ID", number(anidb->id));
    a.set("Type", anidb->type);
    a.set("Episodes", number(anidb->episodes));
    a.set("StartDate", anidb->start_date);
    a.set("EndDate", anidb->end_date);
    std::string rating;
    // Written as a JSON number, so unlike RatingText it does not follow the page's language.
    core::append_json_number(rating, anidb->rating);
    a.set("Rating", rating);
    a.set("Description", anidb->description);
    a.set("HasDescription", flag(!anidb->description.empty()));
    mustache::data titles(mustache::data::type::list);
    for (const auto& t : anidb->titles) {
      mustache::data item;
      item.set("Language", t.language);
      item.set("Kind", t.kind);
      item.set("Text", t.text);
      titles.push_back(item);
    }
    a.set("Titles", titles);
    a.set("HasTitles", flag(!anidb->titles.empty()));
    mustache::data tags(mustache::data::type::list);
    for (const auto& t : anidb->tags) tags.push_back(text(t));
    a.set("Tags", tags);
    a.set("HasTags", flag(!anidb->tags.empty()));
    mustache::data creators(mustache::data::type::list);
    for (const auto& c : anidb->creators) {
      mustache::data item;
      item.set("Type", c.type);
      item.set("Name", c.name);
      creators.push_back(item);
    }
    a.set("Creators", creators);
    a.set("HasCreators", flag(!anidb->creators.empty()));
    view.set("AniDB", a);
  } else {
    // The template can use one name as a section: an object opens it and supplies the fields,
    // false keeps it closed.
    view.set("AniDB", flag(false));
  }
}

// Fills the watch page's view: the subtitle files the player can show, then the text tracks inside
// the video, and the start values for the player's script. An empty preferred subtitle language
// marks no track as default; otherwise each track is compared by itself, so two tracks in that
// language are both marked.
void add_watch_view(mustache::data& view, const library::Video& v,
                    const std::vector<sidecar::Subtitle>& subtitles,
                    std::string_view preferred_audio, std::string_view preferred_subtitle,
                    std::string_view language) {
  view.set("Video", video_view(v, language));
  mustache::data tracks(mustache::data::type::list);
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    const auto& s = subtitles[i];
    if (!s.playable) continue;
    mustache::data item;
    // Skipped files still count, so the index agrees with the full list that the detail page
    // shows.
    item.set("Index", number(static_cast<std::int64_t>(i)));
    item.set("Name", s.name);
    item.set("Language", s.language);
    item.set("Default", flag(!preferred_subtitle.empty() && preferred_subtitle == s.language));
    tracks.push_back(item);
  }
  view.set("SubtitleTracks", tracks);
  // The text tracks inside the file follow the files beside it.
  mustache::data embedded(mustache::data::type::list);
  for (const auto& track : embedded_tracks(v)) {
    if (tracks::kind_of(track.codec) != tracks::Kind::text) continue;
    const std::string lang = track_language(track.language);
    mustache::data item;
    // The index stored with the track, not its place in this list, which shifts when picture
    // tracks are skipped.
    item.set("Stream", number(track.index));
    item.set("Language", lang);
    // A German track titled "Full" is labelled "de · Full"; without a title the code stands alone.
    item.set("Label", track.title.empty() ? lang : lang + " · " + track.title);
    item.set("Default", flag(!preferred_subtitle.empty() && preferred_subtitle == lang));
    embedded.push_back(item);
  }
  view.set("EmbeddedTracks", embedded);
  mustache::data d;
  d.set("VideoIDJSON", std::to_string(v.id));
  std::string position;
  core::append_json_number(position, v.playback_position);
  d.set("StartJSON", position);
  // Encoded as JSON string literals, quotes included, because these values are placed in a script.
  d.set("AudioLanguageJSON", core::json_string(preferred_audio));
  d.set("SubtitleLanguageJSON", core::json_string(preferred_subtitle));
  view.set("Player", d);
}

// Sets "NextEpisode" to the link's id and text, or to false when there is no next episode.
void add_next_episode_view(mustache::data& view, const std::optional<library::Video>& next) {
  if (!next) {
    view.set("NextEpisode", flag(false));
    return;
  }
  mustache::data d;
  d.set("ID", number(next->id));
  // The name its card shows, which names the series and the episode; a title someone set
  // follows the episode's label.
  const std::string name = library::display_name(*next);
  // The label is added only when the display name is nothing more than the title and an episode
  // number above 0 is known. In the other cases the display name is used alone.
  if (name != next->title || next->parsed_episode <= 0) {
    d.set("Text", name);
  } else {
    d.set("Text", fmt::format("{} \u00b7 {}", library::episode_label(*next), next->title));
  }
  view.set("NextEpisode", d);
}

// The error side is a finished answer from get_video, to be sent as it is. A missing or unreadable
// AniDB record and a failed subtitle search do not count as errors.
std::expected<VideoPage, Response> detail(const library::Service& lib, const Request& request) {
  auto video = get_video(lib, request);
  if (!video) return std::unexpected(std::move(video.error()));
  auto anidb = decode_anidb(video->anidb_json);
  auto subtitles = find_subtitles(video->path);
  VideoPage page{"detail.html", video->title, {"/static/data.css", "/static/poster.css"}, {}};
  // The title above is copied before this, and the locals moved in here are not used again.
  page.extend = [video = *video, subtitles = std::move(subtitles), anidb = std::move(anidb)](
                    mustache::data& view, std::string_view language) {
    add_detail_view(view, video, subtitles, anidb, language);
  };
  return page;
}

// Prepares the player page. The preferred languages are taken by value so that they can be moved
// into the closure; `seek_dir` may be empty, which means no seek preview.
std::expected<VideoPage, Response> watch(const library::Service& lib, const Request& request,
                                         std::string preferred_audio,
                                         std::string preferred_subtitle,
                                         const std::string& seek_dir) {
  auto video = get_video(lib, request);
  if (!video) return std::unexpected(std::move(video.error()));
  // Nothing to play while the drive is not connected: the detail page says so.
  if (video->unavailable) {
    return std::unexpected(Response::redirect(303, fmt::format("/video/{}", video->id)));
  }
  auto subtitles = find_subtitles(video->path);
  // Without an answer about the next episode the video still plays; it just offers none.
  auto next = lib.next_episode(request.ctx, video->id);
  // The track is asked for only when it is there: a player without it has no preview to show.
  std::string seek_track;
  // The folder is looked up by size and modification time as well as by id, and the track file
  // itself must exist there, not just the folder.
  if (!seek_dir.empty() && core::path_exists(seekpreview::set_dir(seek_dir, {video->id, video->size,
                                                                             video->modified_at}) +
                                             "/" + std::string(seekpreview::kTrackName))) {
    seek_track = fmt::format("/api/videos/{}/seek.vtt", video->id);
  }
  VideoPage page{"watch.html", video->title, {"/static/series.css"}, {}};
  // A failed query for the next episode and an answer that there is none both end up as nullopt
  // here, which closes the section in add_next_episode_view.
  page.extend = [video = *video, subtitles = std::move(subtitles), seek_track,
                 audio = std::move(preferred_audio), subtitle = std::move(preferred_subtitle),
                 next = next ? std::move(*next) : std::nullopt](mustache::data& view,
                                                                std::string_view language) {
    add_watch_view(view, video, subtitles, audio, subtitle, language);
    add_next_episode_view(view, next);
    // Left unset without a preview; mustache treats a missing name as false.
    if (!seek_track.empty()) view.set("SeekTrack", seek_track);
  };
  return page;
}

}  // namespace telvaro::web
