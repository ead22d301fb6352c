// The series list (/series) and a series' page (/series/{key}) with its seasons, its episodes
// and the episode to go on with.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/url.hpp"
#include "i18n/i18n.hpp"
#include "web/app.hpp"
#include "web/page.hpp"
#include "web/view.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// The page size sets the number of pages, the offset and the limit of the query, so the three stay
// in step.
constexpr std::int32_t kSeriesPerPage = 60;

// "12 Folgen", "1 Folge".
std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular; 0 reads "0 Folgen".
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string cover_url(std::int64_t id, bool poster) {
  return poster ? fmt::format("/thumbnail/{}?poster=1", id) : fmt::format("/thumbnail/{}", id);
}

// A resume position as a player shows it: "4:05", "1:02:03".
std::string clock_text(double seconds) {
  // Fractions are cut off, not rounded: 3723.9 gives 3723 seconds, thus 1 hour, 2 minutes and 3
  // seconds, "1:02:03". A negative position becomes "0:00".
  const auto total = static_cast<std::int64_t>(std::max(0.0, seconds));
  const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

// The first page has the plain address, so links back to it and the menu's address are the same.
std::string series_list_url(std::int64_t number) {
  return number <= 1 ? "/series" : fmt::format("/series?page={}", number);
}

// The numbered seasons, at least one: a series numbered by episode alone is one season.
std::int32_t season_count(const std::vector<library::Video>& episodes) {
  // Counts distinct seasons and leaves out episodes without one: the seasons 0, 1, 1, 3 give 2.
  // When no episode has a season the set is empty and the result is 1.
  std::set<std::int32_t> seasons;
  for (const auto& v : episodes) {
    if (v.parsed_season > 0) seasons.insert(v.parsed_season);
  }
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(seasons.size()));
}

}  // namespace

Response App::series_list(Request& r) const {
  const std::int64_t page_no = page_number(r.query_value("page"));
  auto count = deps_.lib.series_count(r.ctx);
  if (!count) return Response::failure(count.error());
  // Rounds up: 60 series make (60 + 59) / 60 = 1 page, 61 make 2, and none make 0. The count is
  // widened before the addition so that the sum cannot overflow.
  const auto total_pages =
      static_cast<std::int32_t>((std::int64_t{*count} + kSeriesPerPage - 1) / kSeriesPerPage);
  // A page past the end, such as an old bookmark, leads to the last one. With no series there is
  // no last page to go to, so the empty list is rendered instead.
  if (total_pages > 0 && page_no > total_pages) {
    return Response::redirect(303, series_list_url(total_pages));
  }
  // Pages count from 1 and offsets from 0: page 3 starts at series 120.
  const auto offset = static_cast<std::int32_t>((page_no - 1) * kSeriesPerPage);
  auto list = deps_.lib.series_list(r.ctx, kSeriesPerPage, offset);
  if (!list) return Response::failure(list.error());

  Page page;
  page.title = std::string(t(r, "series.title"));
  page.styles = {"/static/series.css"};
  page.current_page = static_cast<std::int32_t>(page_no);
  page.total_pages = total_pages;
  // The first page gets no previous address and the last no next one; both stay unset.
  if (page_no > 1) page.prev_url = series_list_url(page_no - 1);
  if (page_no < total_pages) page.next_url = series_list_url(page_no + 1);
  // The callback owns the list and the total, so it does not depend on this function's locals.
  return render(
      r, "series.html", page,
      [list = std::move(*list), total = *count](MustacheData& view, std::string_view language) {
        auto tr = [&](std::string_view key) { return i18n::t(language, key); };
        mustache::data cards(mustache::data::type::list);
        for (const auto& s : list) {
          mustache::data card;
          // The key becomes a part of the link to the series page, so it is escaped for an
          // address; the name is passed as plain text.
          card.set("KeyPath", core::form_escape(s.key));
          card.set("Name", s.name);
          card.set("Episodes", number(s.episodes));
          card.set("Watched", number(s.watched));
          card.set("AllWatched", flag(s.watched >= s.episodes));
          card.set("EpisodesText",
                   counted(s.episodes, tr("series.one_episode"), tr("series.episodes")));
          card.set("SeasonsText",
                   counted(s.seasons, tr("series.one_season"), tr("series.seasons")));
          // A cover id of 0 means the series has no picture. CoverURL is set even then, so the
          // template has to ask HasCover before it uses the address.
          card.set("HasCover", flag(s.cover_id != 0));
          card.set("CoverURL", cover_url(s.cover_id, s.cover_is_poster));
          cards.push_back(card);
        }
        view.set("Series", cards);
        view.set("HasSeries", flag(!list.empty()));
        // This is the count of all series, while the list holds only those of the current page.
        view.set("TotalSeries", number(total));
      });
}

Response App::series_page(Request& r) const {
  auto found = deps_.lib.series(r.ctx, r.param("key"));
  if (!found) {
    // An unknown key gets the not-found page; any other failure goes through Response::failure.
    if (found.error().is(core::ErrorKind::not_found)) return Response::not_found();
    return Response::failure(found.error());
  }
  Page page;
  // The name is copied here because the whole series is moved into the callback below.
  page.title = found->name;
  page.styles = {"/static/series.css"};
  return render(
      r, "show.html", page, [s = std::move(*found)](MustacheData& view, std::string_view language) {
        auto tr = [&](std::string_view key) { return i18n::t(language, key); };
        const auto& episodes = s.episodes;
        // Decides how the group without a season is headed: as specials when some other episode
        // has a season, as all episodes when none has.
        const bool numbered =
            std::any_of(episodes.begin(), episodes.end(),
                        [](const library::Video& v) { return v.parsed_season > 0; });
        const auto watched = std::count_if(episodes.begin(), episodes.end(),
                                           [](const library::Video& v) { return v.watched; });

        mustache::data show;
        show.set("Name", s.name);
        show.set("Episodes", number(static_cast<std::int64_t>(episodes.size())));
        show.set("Watched", number(watched));
        show.set("EpisodesText", counted(static_cast<std::int64_t>(episodes.size()),
                                         tr("series.one_episode"), tr("series.episodes")));
        show.set("SeasonsText",
                 counted(season_count(episodes), tr("series.one_season"), tr("series.seasons")));
        // The cover as the series list shows it: the first poster, else the first preview.
        auto poster = std::find_if(episodes.begin(), episodes.end(),
                                   [](const library::Video& v) { return !v.poster.empty(); });
        // Searched apart from the poster, so that a poster on a late episode still wins over a
        // preview on the first.
        auto preview = std::find_if(episodes.begin(), episodes.end(),
                                    [](const library::Video& v) { return !v.thumbnail.empty(); });
        show.set("HasCover", flag(poster != episodes.end() || preview != episodes.end()));
        if (poster != episodes.end()) {
          show.set("CoverURL", cover_url(poster->id, true));
        } else if (preview != episodes.end()) {
          show.set("CoverURL", cover_url(preview->id, false));
        }
        // next_up is an optional index into the episodes and is used without a range check, so the
        // library must keep it within the list.
        if (s.next_up) {
          mustache::data next;
          next.set("ID", number(episodes[*s.next_up].id));
          next.set("Label", library::episode_label(episodes[*s.next_up]));
          show.set("NextUp", next);
        } else {
          // Set to false rather than left out, because Mustache looks for a missing name in the
          // enclosing contexts.
          show.set("NextUp", flag(false));
        }

        mustache::data seasons(mustache::data::type::list);
        std::size_t i = 0;
        // Each round takes one run of episodes with the same season, and i carries on from one run
        // to the next: the seasons 1, 1, 2 give a group of two and a group of one. The episodes
        // must come sorted by season, or a season would appear as several groups.
        while (i < episodes.size()) {
          const std::int32_t season = episodes[i].parsed_season;
          mustache::data group;
          group.set("Number", number(season));
          if (season > 0) {
            group.set("Heading", fmt::format("{} {}", tr("series.season"), season));
          } else {
            group.set("Heading",
                      std::string(numbered ? tr("series.specials") : tr("series.all_episodes")));
          }
          mustache::data items(mustache::data::type::list);
          // The first episode of the run matches by definition, so i moves on at least once and
          // the outer loop ends.
          for (; i < episodes.size() && episodes[i].parsed_season == season; ++i) {
            const auto& v = episodes[i];
            mustache::data item;
            item.set("ID", number(v.id));
            item.set("Label", library::episode_label(v));
            item.set("Title", library::title_in_series(v));
            item.set("DurationText", i18n::format_duration_language(v.duration, language));
            item.set("HasThumbnail", flag(!v.thumbnail.empty()));
            item.set("Watched", flag(v.watched));
            item.set("Unavailable", flag(v.unavailable));
            // i is the index in the whole series, as next_up is, not the place within the season.
            // An empty next_up equals no index, so no episode is marked.
            item.set("NextUp", flag(s.next_up == i));
            // A watched episode offers no resume, even if a position is still stored. ResumeText
            // and PositionValue are filled regardless, so the template must go by Resume.
            const bool resume = !v.watched && v.playback_position > 0;
            item.set("Resume", flag(resume));
            item.set("ResumeText", clock_text(v.playback_position));
            // The bar needs a length to measure against.
            item.set("DurationValue", number(static_cast<std::int64_t>(std::max(v.duration, 1.0))));
            item.set("PositionValue", number(static_cast<std::int64_t>(v.playback_position)));
            items.push_back(item);
          }
          group.set("Episodes", items);
          seasons.push_back(group);
        }
        view.set("Show", show);
        view.set("Seasons", seasons);
      });
}

}  // namespace telvaro::web
