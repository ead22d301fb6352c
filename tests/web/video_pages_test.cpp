// The detail and player templates rendered from their view values, and the lookups behind them.

#include "web/video_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue_server.hpp"
#include "core/json.hpp"
#include "i18n/i18n.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders a page template with a stand-in page frame.
std::string render(const std::string& name, mustache::data view, std::string language = "de") {
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so can't be used in
  // a function that returns a string. Validity is checked again after rendering, since errors can
  // also arise while the page is being rendered.
  mustache::mustache page(testing::read_file(std::string(TELVARO_TEMPLATES) + "/" + name));
  EXPECT_TRUE(page.is_valid()) << page.error_message();
  // The view was taken by value, so these additions stay out of the caller's data. The two
  // partials stand in for the page frame, so a test sees just the template's own markup between
  // the main tags.
  view.set("head", mustache::partial{[] { return std::string("<main>"); }});
  view.set("foot", mustache::partial{[] { return std::string("</main>"); }});
  // The section's text is the message key, and the lambda gives back that message in the chosen
  // language. The language is captured by value, so each lambda holds its own copy.
  view.set("t", mustache::lambda{[language](const std::string& key) {
             return std::string(i18n::t(language, key));
           }});
  // Same lookup as "t", but written as a JSON string, for messages that are used as values inside
  // a script.
  view.set("tj", mustache::lambda{[language](const std::string& key) {
             return core::json_string(i18n::t(language, key));
           }});
  std::string out = page.render(view);
  EXPECT_TRUE(page.is_valid()) << page.error_message();
  return out;
}

// A record with little stored beyond the file's own facts. The title carries both a closing script
// tag and bold markup, so one value tests escaping wherever the page prints it. Tests fill in
// further fields before they build a view.
library::Video sample() {
  library::Video v;
  v.id = 7;
  v.path = "/media/Film.mkv";
  v.filename = "Film.mkv";
  v.title = "Film </script><b>bold</b>";
  v.duration = 110;
  v.playback_position = 94;
  v.video_codec = "h264";
  v.container = "matroska";
  v.fps = 23.976;
  v.width = 1920;
  v.height = 1080;
  v.audio_json = R"([{"index":1,"Language":"jpn","Codec":"aac","channels":2,"default":true}])";
  v.subtitle_json = "null";
  v.anidb_json = "{}";
  return v;
}

const std::vector<sidecar::Subtitle> kSubtitles = {
    {"/media/Film.de.ass", "Film.de.ass", "de", "ass", false},
    {"/media/Film.de.srt", "Film.de.srt", "de", "srt", true},
    {"/media/Film.en.vtt", "Film.en.vtt", "en", "vtt", true},
};

// Renders the page twice: first from the sparse sample, where the optional panels must be missing,
// then from a filled record, where they must appear. Each half guards the other, as a panel that
// is always or never shown fails one of them.
TEST(DetailPage, FactsPanelsAndScriptValues) {
  library::Video v = sample();
  mustache::data view;
  add_detail_view(view, v, kSubtitles, std::nullopt, "de");
  const std::string html = render("detail.html", view);
  // Text is escaped in the page and never ends the script.
  EXPECT_THAT(html, HasSubstr("<h1>Film &lt;/script&gt;&lt;b&gt;bold&lt;/b&gt;</h1>"));
  // Searches the whole page, so a title printed raw in any place fails here, not just one in the
  // heading.
  EXPECT_THAT(html, Not(HasSubstr("<b>bold")));
  EXPECT_THAT(html, HasSubstr("const videoID = 7;"));
  // The stored list starts with "index", yet "Codec" comes first here: the list is parsed and
  // written anew with its keys in sorted order, capitals before small letters. A stored text
  // copied straight through would not match.
  EXPECT_THAT(html, HasSubstr(R"(const audio = [{"Codec":"aac","Language":"jpn")"));
  // The sample's stored "null" reaches the script as an empty list.
  EXPECT_THAT(html, HasSubstr("const subtitles = [] || [];"));
  EXPECT_THAT(html, HasSubstr("1920 × 1080"));
  // The frame rate is rounded to two places: 23.976 becomes 23.98.
  EXPECT_THAT(html, HasSubstr("h264 · 23.98 FPS"));
  // The count includes the .ass file, although it can't be played directly.
  EXPECT_THAT(html, HasSubstr("3 Sidecar-Dateien erkannt"));
  EXPECT_THAT(html, HasSubstr("de · ass</span><span>Film.de.ass (nicht direkt abspielbar)"));
  EXPECT_THAT(html, HasSubstr("de · srt</span><span>Film.de.srt</span>"));
  EXPECT_THAT(html, Not(HasSubstr("Dateinamen-Erkennung")));
  EXPECT_THAT(html, Not(HasSubstr("Gespeicherte AniDB-Daten")));
  EXPECT_THAT(html, HasSubstr(R"(action="/api/videos/7/favorite")"));
  // No desktop to show the file on here: no button that could only fail.
  EXPECT_THAT(html, Not(HasSubstr(R"(id="reveal")")));
  EXPECT_THAT(html, HasSubstr("☆"));
  // The search field is prefilled with the title, which has to be escaped for an attribute value
  // as well.
  EXPECT_THAT(html, HasSubstr(R"(id="tmdb-query" value="Film &lt;/script&gt;)"));
  // Neither poster nor thumbnail: the placeholder.
  EXPECT_THAT(html, HasSubstr("cover-placeholder"));

  v.parsed_series = "Show";
  v.parsed_season = 2;
  v.parsed_episode = 5;
  v.poster = "p.jpg";
  v.thumbnail = "t.jpg";
  v.favorite = true;
  // In a raw string the backslashes stay, so this is JSON whose decoded value is a real closing
  // script tag. The page must escape it again after decoding.
  v.audio_json = R"([{"Language":"\u003c/script\u003e","Codec":"x"}])";
  mustache::data more;
  // Covers a record with gaps: an empty description, null tags and an empty list of creators must
  // still decode.
  auto anidb = decode_anidb(
      R"({"id":42,"type":"TV Series","episodes":12,"start_date":"2020-01-01","end_date":"2020-03-01",)"
      R"("description":"","ratings":{"permanent":{"value":8.5}},)"
      R"("titles":[{"language":"ja","kind":"main","text":"<Titel>"}],"tags":null,"creators":[]})");
  ASSERT_TRUE(anidb);
  add_detail_view(more, v, {}, anidb, "de");
  const std::string full = render("detail.html", more);
  EXPECT_THAT(full, HasSubstr("Dateinamen-Erkennung · Show"));
  EXPECT_THAT(full, HasSubstr("<dd>2 / 5</dd>"));
  EXPECT_THAT(full, HasSubstr("AID 42 · lokal verfügbar"));
  EXPECT_THAT(full, HasSubstr("<dd>8.5 / 10</dd>"));
  EXPECT_THAT(full, HasSubstr("ja · main</span><span>&lt;Titel&gt;"));
  // Null tags count as no tags, so even the heading is left out.
  EXPECT_THAT(full, Not(HasSubstr("<h3>Tags</h3>")));
  EXPECT_THAT(full, Not(HasSubstr("Sidecar-Dateien")));
  // Poster and thumbnail share one address and differ by the query. The closing quote right after
  // the 7 in the next check keeps the poster's address from satisfying it.
  EXPECT_THAT(full, HasSubstr(R"(src="/thumbnail/7?poster=1")"));
  EXPECT_THAT(full, HasSubstr(R"(<img src="/thumbnail/7" alt=)"));
  EXPECT_THAT(full, HasSubstr("★"));
  EXPECT_THAT(full, HasSubstr(R"("\u003c/script\u003e")"));
  // The leading quote matters: the page's own scripts end with the same tag, so only one that
  // directly follows a quote points to an unescaped value.
  EXPECT_THAT(full, Not(HasSubstr("\"</script>")));
}

TEST(DetailPage, WatchedMarkButtonOffersTheOppositeInThePagesLanguage) {
  struct Case {
    bool watched;
    std::string language, button;
  };
  // Both states in both languages. The attribute holds the present state while the label names the
  // change, so watched "true" goes with "Als ungesehen markieren".
  const Case cases[] = {
      {false, "de", R"(data-watched="false">Als gesehen markieren</button>)"},
      {true, "de", R"(data-watched="true">Als ungesehen markieren</button>)"},
      {false, "en", R"(data-watched="false">Mark as watched</button>)"},
      {true, "en", R"(data-watched="true">Mark as unwatched</button>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + (c.watched ? " watched" : " unwatched"));
    library::Video v = sample();
    v.watched = c.watched;
    mustache::data view;
    add_detail_view(view, v, {}, std::nullopt, c.language);
    // The language is passed twice: add_detail_view uses it for the values it prepares, render for
    // the messages the template looks up itself.
    const std::string html = render("detail.html", view, c.language);
    EXPECT_THAT(html, HasSubstr(R"(data-watched-video="7" )" + c.button));
    EXPECT_THAT(html, HasSubstr(std::string(R"(data-failed=")") +
                                std::string(i18n::t(c.language, "video.mark_failed"))));
  }
}

// What the user, an online source or an NFO file told of a video is shown above its facts:
// the description, the genres and tags (each a search of the library), the year, the rating.
TEST(DetailPage, ShowsTheDescriptionGenresTagsYearAndRating) {
  library::Video v = sample();
  // The line break must survive into the paragraph while the markup is escaped.
  v.description = "Erste Zeile\n<i>zweite</i>";
  // The blank entry between the two commas must be dropped, not turned into an empty link.
  v.tags = "Sammlung, , 80er";
  v.genres = "Drama, Science Fiction";
  v.year = 1999;
  v.rating = 7.5;
  struct Case {
    std::string language;
    // The decimal sign follows the page's language, so 7.5 reads "7,5" in German and "7.5" in
    // English.
    std::string rating;
  } cases[] = {{"de", "★ 7,5 / 10"}, {"en", "★ 7.5 / 10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    mustache::data view;
    add_detail_view(view, v, {}, std::nullopt, c.language);
    const std::string html = render("detail.html", view, c.language);
    EXPECT_THAT(html,
                HasSubstr("<p class=\"description\">Erste Zeile\n&lt;i&gt;zweite&lt;/i&gt;</p>"));
    EXPECT_THAT(html, HasSubstr(R"(<li><a href="/?q=Drama">Drama</a></li>)"));
    // A space in a genre becomes a plus sign in the search address but stays a space in the link's
    // text.
    EXPECT_THAT(html, HasSubstr(R"(<li><a href="/?q=Science+Fiction">Science Fiction</a></li>)"));
    // Matches the list from its opening to its closing tag, so an extra item for the blank tag
    // would break it.
    EXPECT_THAT(
        html,
        HasSubstr(
            R"(<ul class="chips tags"><li><a href="/?q=Sammlung">Sammlung</a></li><li><a href="/?q=80er">80er</a></li></ul>)"));
    EXPECT_THAT(html, HasSubstr("<dd>1999</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd>" + c.rating + "</dd>"));
  }

  // A video nobody described shows none of it.
  mustache::data plain;
  add_detail_view(plain, sample(), {}, std::nullopt, "de");
  const std::string html = render("detail.html", plain);
  EXPECT_THAT(html, Not(HasSubstr("class=\"about\"")));
  EXPECT_THAT(html, Not(HasSubstr("<dt>Jahr</dt>")));
  EXPECT_THAT(html, Not(HasSubstr("<dt>Bewertung</dt>")));
}

TEST(PlayerPage, TracksAndScriptValues) {
  library::Video v = sample();
  mustache::data view;
  // The last three arguments are the preferred audio language, the preferred subtitle language and
  // the language of the page.
  add_watch_view(view, v, kSubtitles, "", "de", "de");
  const std::string html = render("watch.html", view);
  EXPECT_THAT(html, HasSubstr(R"(src="/stream/7")"));
  // Positions count every file, playable or not; the .ass file gets no track.
  EXPECT_THAT(html, Not(HasSubstr("/subtitles/7/0")));
  // The default mark goes to the track whose language equals the preferred one. The English track
  // below ends without it.
  EXPECT_THAT(html,
              HasSubstr(R"(src="/subtitles/7/1" srclang="de" label="de · Film.de.srt" default>)"));
  EXPECT_THAT(html, HasSubstr(R"(src="/subtitles/7/2" srclang="en" label="en · Film.en.vtt">)"));
  EXPECT_THAT(html, HasSubstr("const startPosition = 94;"));
  EXPECT_THAT(html, HasSubstr(R"(const preferredAudio = "";)"));
  EXPECT_THAT(html, HasSubstr(R"(const preferredSubtitle = "de";)"));

  mustache::data hostile;
  v.playback_position = 12.5;
  add_watch_view(hostile, v, kSubtitles, "</script><script>alert(1)//", "", "de");
  const std::string h = render("watch.html", hostile);
  // Angle brackets are written as Unicode escapes, so the script still reads the same text but the
  // HTML parser finds no closing tag in it. The slashes can stay as they are.
  EXPECT_THAT(
      h, HasSubstr(R"(const preferredAudio = "\u003c/script\u003e\u003cscript\u003ealert(1)//";)"));
  // A fractional position keeps its fraction, while the whole 94 above is written without a
  // decimal point.
  EXPECT_THAT(h, HasSubstr("const startPosition = 12.5;"));
  // No preferred subtitle language: no track is made the default.
  EXPECT_THAT(h, Not(HasSubstr(" default>")));
}

// Tracks inside the file: two text tracks, a picture track and a caption format.
constexpr std::string_view kEmbeddedTracks =
    R"([{"index":2,"Language":"ger","Codec":"subrip","Forced":false,"Default":false,)"
    R"("Title":"Deutsch <Voll>"},)"
    R"({"index":3,"Language":"","Codec":"ass","Forced":false,"Default":false,"Title":""},)"
    R"({"index":4,"Language":"eng","Codec":"hdmv_pgs_subtitle","Forced":false,"Default":false,)"
    R"("Title":"SDH"},)"
    R"({"index":5,"Language":"ita","Codec":"eia_608","Forced":false,"Default":false,"Title":""}])";

// The number in an embedded track's address is the "index" stored with it, not its place in the
// list: the first entry has index 2 and is served from /embedded/2.
TEST(PlayerPage, TextTracksInsideTheFileFollowTheFilesBesideIt) {
  library::Video v = sample();
  v.subtitle_json = kEmbeddedTracks;
  mustache::data view;
  add_watch_view(view, v, kSubtitles, "", "de", "de");
  const std::string html = render("watch.html", view);
  // The probe's "ger" is the "de" of the preferred language and of the files' names.
  const auto german = html.find(
      R"(src="/subtitles/7/embedded/2" srclang="de" label="de · Deutsch &lt;Voll&gt;" default>)");
  // A track without a language gets "und" as its code, and with no title either, the label is just
  // that code.
  const auto untagged = html.find(R"(src="/subtitles/7/embedded/3" srclang="und" label="und">)");
  // These must stop the test: a missing track gives npos, the largest value, and the order check
  // on the untagged track below would then pass wrongly.
  ASSERT_NE(german, std::string::npos) << html;
  ASSERT_NE(untagged, std::string::npos) << html;
  EXPECT_GT(german, html.find("/subtitles/7/2\""));
  EXPECT_LT(german, untagged);
  EXPECT_THAT(html, Not(HasSubstr("/embedded/4")));
  EXPECT_THAT(html, Not(HasSubstr("/embedded/5")));

  mustache::data english;
  // The one English track in the list is a picture track, which gets no track element, so nothing
  // can be marked as the default.
  add_watch_view(english, v, {}, "", "en", "de");
  const std::string e = render("watch.html", english);
  EXPECT_THAT(e, Not(HasSubstr(" default>")));
  // Stored text that is null, empty, cut short or has an index of the wrong type must still give a
  // page, just without embedded tracks.
  for (std::string_view broken : {"null", "", "{", R"([{"index":"2"}])"}) {
    v.subtitle_json = broken;
    mustache::data none;
    add_watch_view(none, v, {}, "", "de", "de");
    EXPECT_THAT(render("watch.html", none), Not(HasSubstr("/embedded/"))) << broken;
  }
}

TEST(DetailPage, TracksABrowserCannotShowAreNamedWithTheReason) {
  library::Video v = sample();
  v.subtitle_json = kEmbeddedTracks;
  for (std::string_view lang : {"de", "en"}) {
    mustache::data view;
    add_detail_view(view, v, {}, std::nullopt, lang);
    const std::string html = render("detail.html", view, std::string(lang));
    const std::string not_playable(i18n::t(lang, "video.not_playable"));
    const std::string subtitles(i18n::t(lang, "video.subtitle_track"));
    // The line is built from label, language, codec and title, then the reason. Here the language
    // stays as stored, "eng", and isn't shortened as in the player.
    EXPECT_THAT(html, HasSubstr(subtitles + " · eng · hdmv_pgs_subtitle · SDH: " + not_playable +
                                " (" + std::string(i18n::t(lang, "video.picture_subtitle")) + ")"));
    // This track has no title, so that part and its separator are dropped. The reason differs too:
    // an unsupported format, not a picture.
    EXPECT_THAT(html, HasSubstr(subtitles + " · ita · eia_608: " + not_playable + " (" +
                                std::string(i18n::t(lang, "video.unsupported_subtitle")) + ")"));
    EXPECT_THAT(html, Not(HasSubstr("subrip: ")));
  }
  // The checks above take their words from the same lookup as the page and would hold for whatever
  // it returned. This pins the actual wording.
  EXPECT_EQ(i18n::t("en", "video.subtitle_track"), "Subtitles");

  // A track of no language, or of "und" (undetermined), is of an unknown language: "und" would
  // read as the German word for "and".
  v.subtitle_json = R"([{"index":2,"Language":"und","Codec":"dvd_subtitle"},)"
                    R"({"index":3,"Language":"","Codec":"hdmv_pgs_subtitle"}])";
  for (auto [lang, unknown] : {std::pair{"de", "unbekannt"}, std::pair{"en", "unknown"}}) {
    mustache::data view;
    add_detail_view(view, v, {}, std::nullopt, lang);
    const std::string html = render("detail.html", view, lang);
    const std::string subtitles(i18n::t(lang, "video.subtitle_track"));
    EXPECT_THAT(html, HasSubstr(subtitles + " · " + unknown + " · dvd_subtitle"));
    EXPECT_THAT(html, HasSubstr(subtitles + " · " + unknown + " · hdmv_pgs_subtitle"));
    EXPECT_THAT(html, Not(HasSubstr(" · und · ")));
  }
  EXPECT_EQ(i18n::t("de", "video.not_playable"), "nicht im Browser darstellbar");
  EXPECT_EQ(i18n::t("en", "video.not_playable"), "not playable in the browser");

  // With text tracks only there is nothing to explain, so the whole section is left out.
  v.subtitle_json = R"([{"index":2,"Language":"ger","Codec":"subrip"}])";
  mustache::data text_only;
  add_detail_view(text_only, v, {}, std::nullopt, "de");
  EXPECT_THAT(render("detail.html", text_only), Not(HasSubstr("unplayable-tracks")));
}

// A bad record is refused as a whole: an id of zero or of the wrong type, titles that aren't a
// list, a fractional episode count or broken JSON all give no value. Null titles are accepted as
// none.
TEST(StoredJson, AniDBRecordsAndTrackLists) {
  for (const char* none : {"{}", "", "null", "[]", "{\"id\":0}", "{\"id\":\"5\"}",
                           "{\"id\":5,\"titles\":{}}", "{\"id\":5,\"episodes\":1.5}", "{broken"}) {
    EXPECT_FALSE(decode_anidb(none)) << none;
  }
  auto a = decode_anidb(R"({"id":5,"titles":null,"creators":[{"type":"Studio","name":"X"}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 5);
  ASSERT_EQ(a->creators.size(), 1u);
  EXPECT_EQ(a->creators[0].name, "X");

  EXPECT_EQ(track_json("null"), "[]");
  EXPECT_EQ(track_json(""), "[]");
  // Valid JSON that isn't a list is replaced by an empty one, so the page's script can count on a
  // list.
  EXPECT_EQ(track_json("{\"a\":1}"), "[]");
  EXPECT_EQ(track_json("[]"), "[]");
  // Hand-edited text can't end the script: it is written anew with the escapes.
  EXPECT_EQ(track_json(R"([{"Language":"</script>&"}])"),
            R"([{"Language":"\u003c/script\u003e\u0026"}])");
}

// GoogleTest names a suite after its fixture class, so this empty class gives the lookups a suite
// of their own on top of the shared catalogue setup.
class VideoPagesLookup : public CatalogueServer {};

TEST_F(VideoPagesLookup, UnknownIdsAreNotFound) {
  auto id = add({.path = "/nowhere/Film.mkv"});
  // Text that isn't a number, a number that no video has and an empty id must all end in the same
  // 404, for the detail page and the player alike.
  for (const std::string bad : {"12x", "999", ""}) {
    http::Request r;
    r.params = {{"id", bad}};
    auto d = detail(*lib_, r);
    // Must stop here on failure, because the error is read next and exists only when the lookup
    // gave no page.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().status, 404);
    EXPECT_EQ(d.error().body, "404 page not found\n");
    auto w = watch(*lib_, r, "", "");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().status, 404);
  }
  // A folder that can't be listed only means no sidecars.
  http::Request r;
  r.params = {{"id", std::to_string(id)}};
  auto d = detail(*lib_, r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->template_name, "detail.html");
  mustache::data view;
  // The lookup's result names a template and carries a function that adds the page's values to a
  // view. Calling it and rendering shows that the page works for a video whose folder can't be
  // read.
  d->extend(view, "de");
  EXPECT_THAT(render("detail.html", view), Not(HasSubstr("Sidecar-Dateien")));
}

}  // namespace
}  // namespace telvaro::web
