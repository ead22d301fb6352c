// The AniDB record: reading AniDB's XML reply, the title choice, the JSON form, and what a
// hostile or broken reply gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/anidb_fixture.hpp"
#include "plugins/plugins.hpp"

namespace telvaro::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares the whole decoded record with the fixture's full_record(), so a field that the decoder
// drops or misreads fails here even if no other test mentions it. The same record is the reference
// for the JSON round trip further down, which relies on the two fixtures agreeing.
TEST(DecodeAniDB, ReadsEveryFieldOfAFullReply) {
  auto decoded = decode_anidb(kFullReply);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, full_record());
}

// The choice runs in three steps: a title of type "main" from the list, then the record's own
// <title>, then the first "official" one. With none of these the title is empty and the reply
// still decodes.
TEST(DecodeAniDB, TheTitleComesFromTheTitleList) {
  struct Case {
    std::string_view name;
    std::string_view titles;  // inside <titles>
    std::string_view own;     // a <title> child of the record, "" for none
    std::string_view want;
  };
  // Main and official differ when they repeat: of two main titles the later one stands ("Eins",
  // "Zwei" gives "Zwei"), of two officials the earlier one ("Deutsch" before "Japanisch"). Types
  // are compared byte for byte, so "Main" and "official " with its trailing space count as
  // neither.
  const Case cases[] = {
      {"main wins over officials before and after it",
       R"(<title xml:lang="en" type="official">English</title>)"
       R"(<title xml:lang="x-jat" type="main">Main</title>)"
       R"(<title xml:lang="ja" type="official">Japanisch</title>)",
       "", "Main"},
      {"only officials: the first, whatever its language",
       R"(<title xml:lang="de" type="official">Deutsch</title>)"
       R"(<title xml:lang="ja" type="official">Japanisch</title>)",
       "", "Deutsch"},
      {"the last of several main titles",
       R"(<title type="main">Eins</title><title type="main">Zwei</title>)", "", "Zwei"},
      {"the record's own title before an official one",
       R"(<title xml:lang="en" type="official">Offiziell</title>)", "Eigener", "Eigener"},
      {"a main title over the record's own", R"(<title type="main">Main</title>)", "Eigener",
       "Main"},
      {"synonyms and short titles never",
       R"(<title type="synonym">S</title><title type="short">K</title>)", "", ""},
      {"kinds match exactly", R"(<title type="Main">M</title><title type="official ">O</title>)",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list comes before the record's own title in the reply, so a decoder that simply kept the
    // last title read would take "Eigener" over "Main" and fail.
    std::string reply = R"(<anime id="1"><titles>)" + std::string(c.titles) + "</titles>";
    // An empty `own` leaves the element out altogether instead of sending an empty <title>.
    if (!c.own.empty()) reply += "<title>" + std::string(c.own) + "</title>";
    reply += "</anime>";
    auto decoded = decode_anidb(reply);
    // The assertion has to come before the dereference below: a failed result holds no record.
    // Being fatal, it also ends the whole test, so later cases do not run after a decoding
    // failure.
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->title, c.want);
  }
}

// Both conditions must hold for the same entry: the language is exactly "ja" and the type exactly
// "official". "JA", a missing language, "x-jat" and a Japanese main title all miss, and the answer
// is then empty and not some other title.
TEST(DecodeAniDB, OriginalTitleIsTheFirstOfficialJapaneseOne) {
  struct Case {
    // Each entry is filled in the order language, type, text.
    std::vector<AniDBTitle> titles;
    std::string want;
  };
  const Case cases[] = {
      {{{"en", "official", "Melancholy"}, {"ja", "official", "憂鬱"}, {"ja", "official", "2"}},
       "憂鬱"},
      {{{"", "official", "Ohne Sprache"}}, ""},
      {{{"ja", "main", "Haupt"}, {"x-jat", "official", "Romaji"}}, ""},
      {{{"JA", "official", "Gross"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Only the list is filled; the record's chosen title stays empty, so the result can come from
    // nowhere but the list.
    AniDBResult r;
    r.titles = c.titles;
    EXPECT_EQ(original_title(r), c.want);
  }
}

TEST(DecodeAniDB, BrokenOrHostileRepliesFailWithTheReadersText) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string_view want;  // the start of the failure text
  };
  // Nine levels of ten references each: a billion "lol"s if anything expanded them.
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol0 "lol">)";
  // Each turn defines one entity out of ten references to the one before: lol1 is ten times
  // &lol0;, lol2 ten times &lol1;, up to lol9. Expanded in full, &lol9; would give 10^9 copies of
  // the three bytes in lol0.
  for (int i = 1; i < 10; ++i) {
    std::string refs;
    for (int k = 0; k < 10; ++k) refs += fmt::format("&lol{};", i - 1);
    bomb += fmt::format(R"(<!ENTITY lol{} "{}">)", i, refs);
  }
  // The reference stands in the body, so a reader that accepted the declarations would have to
  // expand it. The expected text names the document type declaration, which means the reply is
  // refused before any expansion.
  bomb += R"(]><anime id="1"><description>&lol9;</description></anime>)";
  // The failures fall into three groups: text the XML reader refuses, with the line it happened
  // on; values that do not convert, with the value and the element or attribute quoted; and
  // well-formed replies without a record. 2147483648 is one more than the largest 32-bit integer.
  // " 0 " converts to 0 and then gets the same answer as a missing id, so 0 never passes as a
  // record. An <error> document gives its own text with the surrounding line breaks and spaces
  // removed.
  const Case cases[] = {
      {"not XML", "Service Unavailable", "XML syntax error on line 1:"},
      {"empty", "", "XML syntax error on line 1: no document element found"},
      {"cut off", R"(<anime id="1"><titles><title>Halb)", "XML syntax error on line 1:"},
      {"external entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE anime [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
       "<anime id=\"1\"><description>&x;</description></anime>",
       "XML syntax error on line 2: a document type declaration is not allowed"},
      {"entity expansion bomb", bomb, "XML syntax error on line 1: a document type declaration"},
      {"a plain document type", "<!DOCTYPE anime><anime id=\"1\"/>",
       "XML syntax error on line 1: a document type declaration"},
      {"an undeclared entity", R"(<anime id="1"><type>&nbsp;</type></anime>)",
       "XML syntax error on line 1: invalid character entity &nbsp;"},
      {"a reference to a character XML forbids", R"(<anime id="1"><type>&#0;</type></anime>)",
       "XML syntax error on line 1: invalid character entity &#0;"},
      {"invalid UTF-8", "<anime id=\"1\">\n<type>\xff\xfe</type></anime>",
       "XML syntax error on line 2: invalid UTF-8"},
      {"a control character", "<anime id=\"1\"><type>\x01</type></anime>",
       "XML syntax error on line 1: illegal character code U+0001"},
      {"another encoding", R"(<?xml version="1.0" encoding="ISO-8859-1"?><anime id="1"/>)",
       "xml: encoding \"ISO-8859-1\" declared"},
      {"an id with letters", R"(<anime id="12abc"/>)",
       "xml: cannot read the number \"12abc\" of <anime id>"},
      {"an id past 32 bits", R"(<anime id="2147483648"/>)", "xml: cannot read the number"},
      {"a count with two signs", R"(<anime id="1"><episodecount>+-12</episodecount></anime>)",
       "xml: cannot read the number \"+-12\" of <episodecount>"},
      {"a count that is no number", R"(<anime id="1"><episodecount>zwölf</episodecount></anime>)",
       "xml: cannot read the number \"zwölf\" of <episodecount>"},
      {"a rating that is no number",
       R"(<anime id="1"><ratings><permanent>8,5</permanent></ratings></anime>)",
       "xml: cannot read the number \"8,5\" of <permanent>"},
      {"a rating that is not finite",
       R"(<anime id="1"><ratings><review>NaN</review></ratings></anime>)",
       "xml: cannot read the number"},
      {"a boolean that is none", R"(<anime id="1" restricted="yes"/>)",
       "xml: cannot read the boolean \"yes\" of <anime restricted>"},
      {"a bad number deep inside",
       R"(<anime id="1"><episodes><episode id="1"><epno type="x">1</epno></episode></episodes></anime>)",
       "xml: cannot read the number \"x\" of <epno type>"},
      {"no id", R"(<anime><type>TV</type></anime>)", "AniDB lieferte keine Anime-Daten"},
      {"id 0", R"(<anime id=" 0 "/>)", "AniDB lieferte keine Anime-Daten"},
      {"an error document with line breaks", "<error>\r\n  Banned\n</error>", "AniDB: Banned"},
      {"an error document for an unknown anime", R"(<error code="330">No such anime</error>)",
       "AniDB: No such anime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_anidb(c.reply);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().message(), StartsWith(c.want));
  }
}

// Writes the opening tags first and the closing ones last: nested(2, "x") is <a><a>x</a></a>. Each
// opening tag takes three bytes, so the first 300,000 bytes of nested(100'000) are exactly its
// 100,000 opening tags and nothing that closes them.
std::string nested(std::size_t depth, std::string_view inner = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<a>";
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

// The root <r> is an element as well, so n items make n + 1 elements. That is why the largest
// accepted case repeats <b/> kMaxElements - 1 times and the refused one kMaxElements times.
std::string repeated(std::string_view item, std::size_t n) {
  std::string out = "<r>";
  for (std::size_t i = 0; i < n; ++i) out += item;
  return out + "</r>";
}

// The caps on depth, elements and attributes hold exactly at their values, are refused with a
// text naming the cap before any node is built (a document 100,000 levels deep once overran
// the stack), and what only looks like markup inside comments, CDATA sections, processing
// instructions and quoted values does not count.
TEST(XmlShape, DepthElementsAndAttributesAreCapped) {
  struct Case {
    std::string_view name;
    std::string document;
    std::string_view want;  // "" to read; else the start of the failure text
  };
  // Each run of 300 '<' is longer than the 256 levels allowed. The text is placed inside 256 open
  // elements, where even one '<' wrongly counted as a level would already be too many. It has to
  // sit within the root because a CDATA section is not allowed outside it.
  const std::string many_tags = "<!--" + std::string(300, '<') + "--><![CDATA[" +
                                std::string(300, '<') + "]]><?pi " + std::string(300, '<') + "?>";
  const Case cases[] = {
      {"256 levels", nested(xml::kMaxDepth), ""},
      {"257 levels", nested(xml::kMaxDepth + 1),
       "XML document nested too deeply on line 1: more than 256 levels"},
      {"100,000 levels", nested(100'000), "XML document nested too deeply"},
      {"100,000 levels, never closed", nested(100'000).substr(0, 300'000),
       "XML document nested too deeply"},
      {"empty elements do not nest", nested(10, repeated("<b/>", 1000)), ""},
      {"on a later line", "<r>\n\n" + nested(xml::kMaxDepth) + "</r>",
       "XML document nested too deeply on line 3"},
      {"50,000 elements", repeated("<b/>", xml::kMaxElements - 1), ""},
      {"50,001 elements", repeated("<b/>", xml::kMaxElements),
       "XML document too large on line 1: more than 50000 elements"},
      {"50,000 attributes", repeated("<b x='1' y='2'/>", xml::kMaxAttributes / 2), ""},
      {"50,001 attributes", repeated("<b x='1' y='2'/>", xml::kMaxAttributes / 2 + 1),
       "XML document too large on line 1: more than 50000 attributes"},
      {"markup in comments, CDATA and instructions", nested(xml::kMaxDepth, many_tags) + "<!---->",
       ""},
      {"'=' and '>' in quoted values",
       "<r a=\"==>>\" b='=/'>" + nested(xml::kMaxDepth - 1) + "</r>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xml::Document doc;
    auto parsed = xml::parse(doc, c.document);
    if (c.want.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().message(), StartsWith(c.want));
      // Depth, elements and attributes share one error kind, so callers can tell an oversized
      // document from a syntax error without reading the text.
      EXPECT_TRUE(parsed.error().is(core::ErrorKind::too_large));
    }
  }
}

// References are expanded in every element at every depth, also after the walk climbs back out
// of a deep branch.
TEST(XmlShape, ReferencesAreExpandedThroughoutADeepTree) {
  xml::Document doc;
  // <r> and <x> use two levels, so the innermost <a> with the reference lies exactly at the
  // deepest level allowed.
  const std::string deep = nested(xml::kMaxDepth - 2, "&amp;");
  // <y> follows the deep branch as a sibling of <x>. Its reference is reached only if the walk
  // comes back up through all the levels it went down and carries on beside them.
  ASSERT_TRUE(xml::parse(doc, "<r><x v='&lt;'>" + deep + "</x><y>&gt;</y></r>"));
  // The first child of the root element is <x>. The loop below goes down from there as long as the
  // first child is an element, and stops at the innermost <a>, whose child is text.
  pugi::xml_node n = doc.root().first_child();
  EXPECT_STREQ(n.attribute("v").value(), "<");
  while (n.first_child().type() == pugi::node_element) n = n.first_child();
  EXPECT_EQ(xml::text(n), "&");
  EXPECT_EQ(xml::text(xml::child(doc.root(), "y")), ">");
}

// Each value that decodes here has a counterpart among the broken replies: one sign is read ("+3")
// while two are refused, and "1e1" is a valid rating while "8,5" is not.
TEST(DecodeAniDB, AcceptsWhatTheFormatAllows) {
  // Any root name, white space around numbers and booleans, empty numbers, the usual boolean
  // spellings, namespace prefixes on any attribute, CDATA, and unknown elements.
  auto decoded = decode_anidb(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<irgendwas id=\"\n 42 \t\" restricted=\" T \" xmlns:a=\"urn:x\">"
      "<episodecount> </episodecount><unbekannt><title type=\"main\">Nein</title></unbekannt>"
      "<titles><title a:lang=\"de\" a:type=\"main\">Ja <![CDATA[<&>]]> &#x263A;</title></titles>"
      "<tags><tag id=\"+3\" localspoiler=\"0\" infobox=\"\"><name>n</name></tag></tags>"
      "<ratings><permanent count=\"\">1e1</permanent></ratings></irgendwas>");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->id, 42);
  EXPECT_TRUE(decoded->restricted);
  // An element holding only white space counts as no number given and leaves 0, unlike "zwölf",
  // which fails the reply.
  EXPECT_EQ(decoded->episodes, 0);
  // The title joins three pieces: plain text, a CDATA section whose "<&>" stays as it is, and a
  // character reference. "Nein" is also of type main but lies under an unknown element outside
  // <titles>, so it neither becomes the title nor joins the list.
  EXPECT_EQ(decoded->title, "Ja <&> ☺");
  ASSERT_EQ(decoded->titles.size(), 1u);
  // The attribute was sent as a:lang; the prefix is ignored, for a:type too, or "Ja" would not
  // have been taken as a main title.
  EXPECT_EQ(decoded->titles[0].language, "de");
  ASSERT_EQ(decoded->tags.size(), 1u);
  EXPECT_EQ(decoded->tags[0].id, 3);
  EXPECT_EQ(decoded->ratings.permanent.value, 10.0);
}

TEST(AniDBJson, WritesEveryKeyInOrderWithNullListsAndWithoutAnAbsentSeiyuu) {
  AniDBResult r;
  r.id = 7;
  r.title = "A & <B>";
  // The three numbers are count, votes and value, in the order the JSON writes them. The two
  // ratings left alone are still written, with zeros.
  r.ratings.permanent = {3, 4, 8.25};
  AniDBCharacter c;
  c.id = 1;
  c.name = "Ohne Sprecher";
  // The character has no voice actor set, so its object ends after "rating" without a seiyuu key,
  // where other unset fields are written as "" or 0.
  r.characters.push_back(c);
  EXPECT_EQ(to_json(r),
            R"({"id":7,"restricted":false,"title":"A \u0026 \u003cB\u003e","type":"","episodes":0,)"
            R"("start_date":"","end_date":"","description":"","picture":"","url":"","titles":null,)"
            R"("related":null,"similar":null,"recommendations":null,"creators":null,"ratings":)"
            R"({"permanent":{"count":3,"votes":4,"value":8.25},"temporary":{"count":0,"votes":0,)"
            R"("value":0},"review":{"count":0,"votes":0,"value":0}},"resources":null,"tags":null,)"
            R"("characters":[{"id":1,"type":"","updated":"","name":"Ohne Sprecher","gender":"",)"
            R"("character_type":{"id":0,"name":""},"description":"","picture":"","rating":)"
            R"({"count":0,"votes":0,"value":0}}],"episode_list":null})");
}

TEST(AniDBJson, ReadsBackWhatItWroteAndRefusesWrongTypes) {
  const AniDBResult full = full_record();
  auto back = read_anidb_json(to_json(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
  // Equal records must also give equal text, so reading a stored record and writing it again does
  // not change it.
  EXPECT_EQ(to_json(*back), to_json(full));

  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // An error names the innermost key only: a wrong value under ratings and review is reported as
  // "value". Numbers are not converted, so "7", 1.5 and 2147483648 all fail as an id, and 1 is not
  // accepted for a boolean. Input that is no JSON passes on the parser's own text.
  const Case cases[] = {
      {R"({"id":"7"})", "json: cannot read id of an AniDB record: not a 32-bit integer"},
      {R"({"id":2147483648})", "not a 32-bit integer"},
      {R"({"id":1.5})", "not a 32-bit integer"},
      {R"({"restricted":1})", "json: cannot read restricted of an AniDB record: not a boolean"},
      {R"({"titles":{}})", "json: cannot read titles of an AniDB record: not a list"},
      {R"({"ratings":{"review":{"value":"8"}}})", "cannot read value of an AniDB record"},
      {R"({"tags":[{"name":5}]})", "cannot read name of an AniDB record: not a string"},
      {R"([1])", "json: cannot read an AniDB record: not an object"},
      {R"({"id":)", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_anidb_json(c.json);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), HasSubstr(c.want));
  }
  // Unknown keys are ignored; null and missing keys leave fields empty.
  auto lenient = read_anidb_json(R"({"id":3,"neu":[1,2],"title":null,"ratings":null})");
  // One wrong type fails the whole record, but null is treated as absent, even for an object such
  // as ratings.
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->id, 3);
  EXPECT_EQ(lenient->title, "");
}

}  // namespace
}  // namespace telvaro::plugins
