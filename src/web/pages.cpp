// The library page and the smart collections page, and the view model of every page.

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "i18n/i18n.hpp"
#include "web/app.hpp"
#include "web/view.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// Also the unit of the offset in home. The page count there is rounded up with the literals 59 and
// 60, so a new size has to be carried over to that line as well.
constexpr std::int32_t kPageSize = 60;

// One entry of a select box. The label is shown as given, so callers pass it already translated.
mustache::data option(std::string_view value, std::string_view label, bool selected) {
  mustache::data o;
  o.set("Value", std::string(value));
  o.set("Label", std::string(label));
  o.set("Selected", flag(selected));
  return o;
}

}  // namespace

// Text that does not parse and numbers below 1 all count as page 1: "0" and "-3" give 1, "7" gives
// 7. There is no upper bound here; home deals with numbers beyond the last page.
std::int64_t page_number(std::string_view text) {
  const auto n = core::parse_integer<std::int64_t>(text);
  return n && *n >= 1 ? *n : 1;
}

// Built from the request's own query, so search, filters and sorting survive paging. Every old
// `page` is dropped before the new one is added: "q=a&page=2&page=5" with number 3 keeps q=a and a
// single page=3.
std::string page_url(std::string_view raw_query, std::int32_t number) {
  auto params = http::parse_query(raw_query);
  std::erase_if(params, [](const http::Param& p) { return p.key == "page"; });
  params.push_back({"page", std::to_string(number)});
  return "/?" + http::encode_query(std::move(params));
}

// Reads only what library::Fields::card fills.
mustache::data card_view(const library::Video& v, std::string_view language) {
  mustache::data d;
  put(d, "ID", number(v.id));
  put(d, "Title", text(library::display_name(v)));
  put(d, "Width", number(v.width));
  put(d, "Height", number(v.height));
  put(d, "HasThumbnail", flag(!v.thumbnail.empty()));
  put(d, "Favorite", flag(v.favorite));
  put(d, "Started", flag(v.playback_position != 0));
  put(d, "Unavailable", flag(v.unavailable));
  put(d, "Watched", flag(v.watched));
  put(d, "DurationText", text(i18n::format_duration_language(v.duration, language)));
  put(d, "HasYear", flag(v.year != 0));
  put(d, "Year", number(v.year));
  // How far an unwatched video was played, for the bar on its card: 1 to 99 percent, none
  // before it was started and once it is watched.
  const double played = v.duration > 0 ? v.playback_position / v.duration : 0;
  // The cast cuts decimals off after the clamp: 30 s of 7200 s is 0.4 percent and becomes 1, 7190
  // s is 99.9 and becomes 99. A video never started also gets 1 here, so a template has to test
  // HasProgress before it draws the bar.
  const auto percent = static_cast<std::int64_t>(std::clamp(played * 100, 1.0, 99.0));
  put(d, "HasProgress", flag(!v.watched && played > 0));
  put(d, "ProgressPercent", number(percent));
  return d;
}

// Extends the card's view, so a key added there reaches the detail and player pages too. It reads
// fields beyond the ones card_view limits itself to, so a row listed with Fields::card is not
// enough for it.
mustache::data video_view(const library::Video& v, std::string_view language) {
  mustache::data d = card_view(v, language);
  // The detail and player pages keep the title itself, which their form edits.
  put(d, "Title", text(v.title));
  put(d, "Filename", text(v.filename));
  put(d, "VideoCodec", text(v.video_codec));
  put(d, "Container", text(v.container));
  put(d, "HasPoster", flag(!v.poster.empty()));
  put(d, "SizeText", text(i18n::format_bytes(v.size)));
  put(d, "AddedText", text(i18n::format_date(v.added_at)));
  put(d, "Compat", text(i18n::compatibility_language(v.video_codec, v.container, language)));
  return d;
}

// Sets the keys of every page whatever the handler filled: fields left at their defaults become
// empty lists, empty strings and false flags.
mustache::data make_view(const Page& page, const Translator& t) {
  mustache::data d;
  // The key is trimmed so that a template may put it on a line of its own. `t` is captured by copy
  // because the lambda runs during rendering, after make_view has returned.
  d.set("t", mustache::lambda{
                 [t](const std::string& key) { return html_escape(t(core::trim(key, " \n"))); }});
  // {{#tj}}key{{/tj}}: the same text as a script's string literal (quoted, <, > and & escaped).
  d.set("tj", mustache::lambda{[t](const std::string& key) {
          return core::json_string(t(core::trim(key, " \n")));
        }});
  d.set("Title", page.title);
  d.set("Language", page.language);
  d.set("ActiveTheme", flag(!page.active_theme.empty()));
  mustache::data styles(mustache::data::type::list);
  for (const auto& s : page.styles) styles.push_back(mustache::data(s));
  d.set("Styles", styles);
  d.set("Scanning", flag(page.scanning));
  d.set("Saved", flag(page.saved));

  // Library page.
  mustache::data videos(mustache::data::type::list);
  for (const auto& v : page.videos) append(videos, card_view(v, page.language));
  put(d, "Videos", std::move(videos));
  const auto row = [&](const std::vector<library::Video>& cards) {
    mustache::data list(mustache::data::type::list);
    for (const auto& v : cards) append(list, card_view(v, page.language));
    return list;
  };
  d.set("ContinueWatching", row(page.rows.continue_watching));
  // A section over a list repeats for each entry; the separate flag lets a template print a row's
  // heading once.
  d.set("HasContinueWatching", flag(!page.rows.continue_watching.empty()));
  d.set("NextUp", row(page.rows.next_up));
  d.set("HasNextUp", flag(!page.rows.next_up.empty()));
  d.set("HasVideos", flag(!page.videos.empty()));
  d.set("TotalVideos", number(page.total_videos));
  d.set("OneVideo", flag(page.total_videos == 1));
  d.set("CurrentPage", number(page.current_page));
  d.set("TotalPages", number(page.total_pages));
  d.set("Paginate", flag(page.total_pages > 1));
  d.set("PrevURL", page.prev_url);
  d.set("HasPrev", flag(!page.prev_url.empty()));
  d.set("NextURL", page.next_url);
  d.set("HasNext", flag(!page.next_url.empty()));
  mustache::data query;
  query.set("Search", page.query.search);
  d.set("Query", query);
  // An empty page of a search or a filter says that nothing matched, not that the library is
  // empty.
  const library::Query& q = page.query;
  // Sorting is not counted, as it narrows nothing. home tests the same five fields before it loads
  // its rows, so a new filter belongs in both places.
  d.set("Filtered", flag(!q.search.empty() || !q.resolution.empty() || !q.codec.empty() ||
                         !q.state.empty() || !q.collection.empty()));
  const auto& res = page.query.resolution;
  mustache::data resolutions(mustache::data::type::list);
  // The empty value stands for no filter and is the selected one when the request named no
  // resolution. A value that matches no entry leaves all of them unselected.
  resolutions.push_back(option("", t("home.all_resolutions"), res.empty()));
  resolutions.push_back(option("4k", "4K", res == "4k"));
  resolutions.push_back(option("1080p", "1080p", res == "1080p"));
  resolutions.push_back(option("720p", "720p", res == "720p"));
  resolutions.push_back(option("sd", "SD", res == "sd"));
  d.set("Resolutions", resolutions);
  const auto& state = page.query.state;
  mustache::data states(mustache::data::type::list);
  states.push_back(option("", t("home.all_videos"), false));
  states.push_back(option("favorite", t("home.favorites"), state == "favorite"));
  states.push_back(option("watched", t("home.watched"), state == "watched"));
  states.push_back(option("unwatched", t("home.unwatched"), state == "unwatched"));
  d.set("States", states);

  // Collections page.
  const bool en = page.language == "en";
  mustache::data collections(mustache::data::type::list);
  for (const auto& c : page.collections) {
    mustache::data item;
    item.set("ID", c.id);
    item.set("Count", number(c.count));
    // Any language other than "en" gets the German texts.
    item.set("Name", en ? c.name_en : c.name_de);
    item.set("Description", en ? c.description_en : c.description_de);
    collections.push_back(item);
  }
  d.set("Collections", collections);
  mustache::data collection;
  collection.set("Name", page.collection_name);
  collection.set("Description", page.collection_description);
  // An object counts as true in a section even when its strings are empty, so false is what hides
  // the collection's heading on the plain library page.
  d.set("Collection", page.collection_name.empty() ? flag(false) : collection);
  return d;
}

// Listing and counting come first, since only the count tells whether the page number exists. The
// rows, title and links are worked out after the redirect check, and any failed lookup ends the
// request with its failure.
Response App::home(Request& r) const {
  Page page;
  // A reference into the page: the view marks the chosen filters from the same values the listing
  // was made with.
  auto& q = page.query;
  q.search = r.query_value("q");
  q.resolution = r.query_value("resolution");
  q.codec = r.query_value("codec");
  q.state = r.query_value("state");
  q.sort = r.query_value("sort");
  q.collection = r.query_value("collection");
  const std::int64_t number = page_number(r.query_value("page"));
  q.limit = kPageSize;
  // A page number so large that its offset overflows can only lie beyond the last page,
  // where the redirect below takes over.
  const std::int64_t offset = std::min<std::int64_t>(number - 1, INT32_MAX / kPageSize) * kPageSize;
  // The cast cannot overflow: the factor is capped at 2147483647 / 60 = 35791394, which gives at
  // most 2147483640. Page 3 starts at offset 120.
  q.offset = static_cast<std::int32_t>(offset);

  auto videos = deps_.lib.list(r.ctx, q, library::Fields::card);
  if (!videos) return Response::failure(videos.error());
  auto count = deps_.lib.count(r.ctx, q);
  if (!count) return Response::failure(count.error());
  // Rounds up: 0 videos give 0 pages, 60 give 1, 61 give 2. The sum is made in 64 bits so that
  // adding 59 cannot overflow.
  const std::int32_t total_pages = static_cast<std::int32_t>((std::int64_t{*count} + 59) / 60);
  // With 180 matches, page 9 is sent to page 3 with its filters kept. Without any match there is
  // no last page to go to, so the empty page is rendered instead.
  if (total_pages > 0 && number > total_pages) {
    return Response::redirect(303, page_url(r.raw_query, total_pages));
  }
  // The rows to go on with head the library as it opens, not a search, a filter or a later page.
  const bool unfiltered = q.search.empty() && q.resolution.empty() && q.codec.empty() &&
                          q.state.empty() && q.collection.empty();
  if (unfiltered && number == 1) {
    auto rows = deps_.lib.home_rows(r.ctx);
    if (!rows) return Response::failure(rows.error());
    page.rows = std::move(*rows);
  }
  // A collection's page is named by the collection; the library page by the page's language.
  if (!q.collection.empty()) {
    const std::string key = "collection." + q.collection + ".name";
    // Relies on `t` handing back the key itself when it has no text for it. A collection name from
    // the address that is unknown thus leaves the name empty, and the title falls back to the
    // library's.
    if (t(r, key) != key) {
      page.collection_name = std::string(t(r, key));
      page.collection_description =
          std::string(t(r, "collection." + q.collection + ".description"));
    }
  }
  page.title =
      page.collection_name.empty() ? std::string(t(r, "nav.library")) : page.collection_name;
  page.videos = std::move(*videos);
  page.scanning = deps_.scanning();
  page.current_page = static_cast<std::int32_t>(number);
  page.total_pages = total_pages;
  page.total_videos = *count;
  if (number > 1) page.prev_url = page_url(r.raw_query, static_cast<std::int32_t>(number - 1));
  // Below total_pages the next number still fits 32 bits. With no matches total_pages is 0 and no
  // link is set.
  if (number < total_pages)
    page.next_url = page_url(r.raw_query, static_cast<std::int32_t>(number + 1));
  return render(r, "home.html", page);
}

Response App::collections(Request& r) const {
  auto collections = deps_.lib.smart_collections(r.ctx);
  if (!collections) return Response::failure(collections.error());
  Page page;
  page.title = std::string(t(r, "collections.title"));
  // Each collection carries its texts in both languages; make_view picks one once the page's
  // language is set.
  page.collections = std::move(*collections);
  page.styles = {"/static/data.css", "/static/collections.css"};
  return render(r, "collections.html", page);
}

}  // namespace telvaro::web
