/*
 * Pairs an XML text with the value that decoding it has to give, the value built by hand and not
 * by the decoder, so that the two can check each other. Tests decode or serve the text and compare
 * the result as a whole with what full_record() returns. The two sides are tied together only by
 * their content: a change to an element or attribute in the text needs the matching change in the
 * function. Each call builds a new record, so a test may alter its copy.
 */
#pragma once
// A reply of the AniDB HTTP API with every field of the record filled and every list holding
// an item, and the record it describes.

#include <string_view>

#include "plugins/anidb.hpp"

namespace telvaro::plugins {

// White space inside the description is data: the tab and both line breaks come back in
// full_record(), so this text must not be re-indented. The literal ends at the first closing
// parenthesis followed by a quote, so that pair cannot appear in the XML.
inline constexpr std::string_view kFullReply = R"(<?xml version="1.0" encoding="UTF-8"?>
<anime id="4711" restricted="false">
  <type>TV Series</type>
  <episodecount>2</episodecount>
  <startdate>2006-04-04</startdate>
  <enddate>2006-06-27</enddate>
  <titles>
    <title xml:lang="en" type="official">The Melancholy &amp; "Friends"</title>
    <title xml:lang="x-jat" type="main">Suzumiya Haruhi no Yuuutsu</title>
    <title xml:lang="ja" type="official">涼宮ハルヒの憂鬱</title>
    <title xml:lang="de" type="synonym">Die Melancholie</title>
  </titles>
  <relatedanime>
    <anime id="5" type="Sequel">Zweite Staffel</anime>
  </relatedanime>
  <similaranime>
    <anime id="6" approval="12" total="20">Ähnlich</anime>
  </similaranime>
  <recommendations total="1">
    <recommendation type="Must See" uid="77">Großartig &lt;3</recommendation>
  </recommendations>
  <url>http://www.haruhi.tv/?a=1&amp;b=2</url>
  <creators>
    <name id="8" type="Direction">Ishihara Tatsuya</name>
  </creators>
  <description>Zeile eins
	Zeile zwei mit Tab
Zeile drei</description>
  <ratings>
    <permanent count="5" votes="100"> 8.25 </permanent>
    <temporary count="6">8.5</temporary>
    <review count="1">9</review>
  </ratings>
  <picture>12345.jpg</picture>
  <resources>
    <resource type="1">
      <externalentity>
        <identifier>3</identifier>
        <identifier>haruhi</identifier>
        <url>http://example.org/a</url>
      </externalentity>
    </resource>
  </resources>
  <tags>
    <tag id="30" parentid="2" weight="600" localspoiler="false" globalspoiler="true" verified="true" infobox="1" update="2020-01-01">
      <name>Schule</name>
      <description>Eine Schule</description>
      <picurl>t.jpg</picurl>
    </tag>
  </tags>
  <characters>
    <character id="9" type="main character in" update="2019-01-01">
      <rating votes="10">9.1</rating>
      <name>Haruhi</name>
      <gender>female</gender>
      <charactertype id="1">Character</charactertype>
      <description>Sie</description>
      <picture>c.jpg</picture>
      <seiyuu id="10" picture="s.jpg">Hirano Aya</seiyuu>
    </character>
  </characters>
  <episodes>
    <episode id="11" update="2011-11-11">
      <epno type="1">1</epno>
      <length>25</length>
      <airdate>2006-04-04</airdate>
      <rating votes="3">7.5</rating>
      <title xml:lang="en">Episode eins</title>
      <summary>Los geht's</summary>
    </episode>
  </episodes>
</anime>)";

// The restricted flag and the tag's local spoiler flag are not set here. They are "false" in the
// XML, so the defaults of the record have to match that.
inline AniDBResult full_record() {
  AniDBResult r;
  r.id = 4711;
  // This is the title of type "main", although an official English one stands before it in the
  // list.
  r.title = "Suzumiya Haruhi no Yuuutsu";
  r.type = "TV Series";
  r.episodes = 2;
  r.start_date = "2006-04-04";
  r.end_date = "2006-06-27";
  r.description = "Zeile eins\n\tZeile zwei mit Tab\nZeile drei";
  r.picture = "12345.jpg";
  r.url = "http://www.haruhi.tv/?a=1&b=2";
  // The list keeps document order and the synonym too, with &amp; already turned into a plain
  // ampersand.
  r.titles = {{"en", "official", "The Melancholy & \"Friends\""},
              {"x-jat", "main", "Suzumiya Haruhi no Yuuutsu"},
              {"ja", "official", "涼宮ハルヒの憂鬱"},
              {"de", "synonym", "Die Melancholie"}};
  r.related = {{5, "Sequel", "Zweite Staffel"}};
  r.similar = {{6, 12, 20, "Ähnlich"}};
  r.recommendations = {{"Must See", 77, "Großartig <3"}};
  r.creators = {{8, "Direction", "Ishihara Tatsuya"}};
  // The order is permanent, temporary, review, each with count, votes and value. The last two have
  // no votes attribute in the XML, hence the 0.
  r.ratings = {{5, 100, 8.25}, {6, 0, 8.5}, {1, 0, 9}};
  r.resources = {{1, {{{"3", "haruhi"}, {"http://example.org/a"}}}}};
  AniDBTag tag;
  tag.id = 30;
  tag.parent_id = 2;
  tag.weight = 600;
  tag.global_spoiler = true;
  tag.verified = true;
  tag.infobox = true;
  tag.updated = "2020-01-01";
  tag.name = "Schule";
  tag.description = "Eine Schule";
  tag.picture = "t.jpg";
  r.tags = {tag};
  AniDBCharacter c;
  c.id = 9;
  c.type = "main character in";
  c.updated = "2019-01-01";
  c.name = "Haruhi";
  c.gender = "female";
  c.character_type = {1, "Character"};
  c.description = "Sie";
  c.picture = "c.jpg";
  // The character's rating has votes but no count in the XML, so the count is 0 and the 10 goes
  // second.
  c.rating = {0, 10, 9.1};
  c.seiyuu = AniDBSeiyuu{10, "s.jpg", "Hirano Aya"};
  r.characters = {c};
  AniDBEpisode e;
  e.id = 11;
  e.updated = "2011-11-11";
  e.number = {1, "1"};
  e.length = 25;
  e.air_date = "2006-04-04";
  // An episode title carries a language but no type, so the middle field stays empty.
  e.titles = {{"en", "", "Episode eins"}};
  e.rating = {0, 3, 7.5};
  e.summary = "Los geht's";
  r.episode_list = {e};
  return r;
}

}  // namespace telvaro::plugins
