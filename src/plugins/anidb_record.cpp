// The JSON and XML forms of an AniDB record.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "plugins/anidb.hpp"

namespace telvaro::plugins {
namespace {

using nlohmann::json;

// A field that cannot be read; caught where a whole record is read, never leaves this file.
struct DecodeError {
  std::string message;
};

// ---------------------------------------------------------------- XML reading

[[noreturn]] void bad_value(std::string_view what, std::string_view where, std::string_view raw) {
  // Throwing lets the nested readers build whole records without testing each field. The quoted
  // text is cut to 64 bytes so that a long description in the wrong place does not fill the
  // message.
  throw DecodeError{
      fmt::format("xml: cannot read {} {} of <{}>", what, core::quote(raw.substr(0, 64)), where)};
}

// " 12 " gives 12 and an empty text gives 0, while "12a" fails. The zero for empty text is what
// lets the XML writer leave out zero attributes and still have them read back equal. The message
// quotes the untrimmed text.
std::int32_t parse_int(std::string_view raw, std::string_view where) {
  const std::string_view t = core::trim_space(raw);
  if (t.empty()) return 0;
  const auto value = core::parse_integer<std::int32_t>(t);
  if (!value) bad_value("the number", where, raw);
  return *value;
}

// Only these spellings count; "yes" or "tRUE" is a failure, not false. An absent flag arrives here
// as empty text and reads as false, matching opt_attr, which leaves false flags out.
bool parse_bool(std::string_view raw, std::string_view where) {
  const std::string_view t = core::trim_space(raw);
  if (t.empty()) return false;
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == no) return false;
  }
  bad_value("the boolean", where, raw);
}

double parse_float(std::string_view raw, std::string_view where) {
  const std::string_view t = core::trim_space(raw);
  if (t.empty()) return 0;
  std::string_view digits = t;
  // from_chars takes a minus sign but no plus sign, so one leading plus is dropped: "+8.5" reads
  // as 8.5.
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The emptiness test must come before front(), since a lone "+" leaves nothing. Comparing `end`
  // refuses trailing text such as "8.5x", and isfinite is needed because from_chars accepts "inf"
  // and "nan".
  if (digits.empty() || digits.front() == '+' || ec != std::errc{} ||
      end != digits.data() + digits.size() || !std::isfinite(value)) {
    bad_value("the number", where, raw);
  }
  return value;
}

std::string attr(const pugi::xml_node& n, std::string_view name) {
  return xml::attribute(n, name).value();
}
std::int32_t attr_int(const pugi::xml_node& n, std::string_view name) {
  // The place is given as element and attribute, so a bad id on an anime element is reported as
  // <anime id>.
  return parse_int(attr(n, name), fmt::format("{} {}", n.name(), name));
}
bool attr_bool(const pugi::xml_node& n, std::string_view name) {
  return parse_bool(attr(n, name), fmt::format("{} {}", n.name(), name));
}

using xml::last_child;

// A missing child and an empty one both give "", so the caller cannot tell them apart; the number
// and boolean readers take either as zero or false.
std::string child_text(const pugi::xml_node& n, std::string_view name) {
  const pugi::xml_node c = last_child(n, name);
  return c ? xml::text(c) : std::string();
}
std::int32_t child_int(const pugi::xml_node& n, std::string_view name) {
  return parse_int(child_text(n, name), name);
}

// Every child element of that name, in order.
template <class Fn>
void each(const pugi::xml_node& n, std::string_view name, Fn&& fn) {
  // The node type is tested as well as the name because a processing instruction has a name too.
  // Names are compared without their prefix.
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xml::local_name(c.name()) == name) fn(c);
  }
}

// Every `item` inside every `wrapper` child, in order.
template <class T, class Read>
std::vector<T> wrapped(const pugi::xml_node& n, std::string_view wrapper, std::string_view item,
                       Read&& read) {
  // Counted first: a list of tens of thousands of items is allocated once, not doubled up to
  // its size.
  std::size_t count = 0;
  // Both passes use the same filter, so the count matches what is pushed below. Items of repeated
  // wrappers are joined: two wrappers with 3 and 2 items give one list of 5.
  each(n, wrapper, [&](const pugi::xml_node& w) { each(w, item, [&](const auto&) { ++count; }); });
  std::vector<T> out;
  out.reserve(count);
  each(n, wrapper, [&](const pugi::xml_node& w) {
    each(w, item, [&](const pugi::xml_node& c) { out.push_back(read(c)); });
  });
  return out;
}

// Shared by the anime's own title list and the titles of each episode.
AniDBTitle xml_title(const pugi::xml_node& n) {
  return {attr(n, "lang"), attr(n, "type"), xml::text(n)};
}

AniDBRating xml_rating(const pugi::xml_node& n) {
  // A rating element that is not there becomes the zero rating; without this test its text and
  // attributes would be asked of a null node.
  if (!n) return {};
  return {attr_int(n, "count"), attr_int(n, "votes"), parse_float(xml::text(n), n.name())};
}

// Reads both AniDB replies and the `anidb` element of NFO files, so the element and attribute
// names must stay in step with anidb_xml. A name changed on one side only is not reported: the
// field just reads as empty. An unreadable number or boolean anywhere throws out of the whole
// function, and no half-filled record is returned.
AniDBResult xml_record(const pugi::xml_node& n) {
  AniDBResult r;
  r.id = attr_int(n, "id");
  r.restricted = attr_bool(n, "restricted");
  r.title = child_text(n, "title");
  r.type = child_text(n, "type");
  r.episodes = child_int(n, "episodecount");
  r.start_date = child_text(n, "startdate");
  r.end_date = child_text(n, "enddate");
  r.description = child_text(n, "description");
  r.picture = child_text(n, "picture");
  r.url = child_text(n, "url");
  r.titles = wrapped<AniDBTitle>(n, "titles", "title", xml_title);
  // Related and similar anime both use items called `anime`; only the wrapper tells the two lists
  // apart.
  r.related = wrapped<AniDBRelated>(n, "relatedanime", "anime", [](const pugi::xml_node& c) {
    return AniDBRelated{attr_int(c, "id"), attr(c, "type"), xml::text(c)};
  });
  r.similar = wrapped<AniDBSimilar>(n, "similaranime", "anime", [](const pugi::xml_node& c) {
    return AniDBSimilar{attr_int(c, "id"), attr_int(c, "approval"), attr_int(c, "total"),
                        xml::text(c)};
  });
  r.recommendations = wrapped<AniDBRecommendation>(
      n, "recommendations", "recommendation", [](const pugi::xml_node& c) {
        return AniDBRecommendation{attr(c, "type"), attr_int(c, "uid"), xml::text(c)};
      });
  // The item element is itself called `name`, and its text is the creator's name.
  r.creators = wrapped<AniDBCreator>(n, "creators", "name", [](const pugi::xml_node& c) {
    return AniDBCreator{attr_int(c, "id"), attr(c, "type"), xml::text(c)};
  });
  // Without this element all three ratings keep their zero defaults; the same holds for each one
  // missing inside it.
  if (const auto ratings = last_child(n, "ratings")) {
    r.ratings.permanent = xml_rating(last_child(ratings, "permanent"));
    r.ratings.temporary = xml_rating(last_child(ratings, "temporary"));
    r.ratings.review = xml_rating(last_child(ratings, "review"));
  }
  // Nested three deep: a resource holds external entities, and each of those holds identifiers and
  // URLs. The two kinds are collected separately, so each keeps its own order but not how they
  // were mixed with each other.
  r.resources = wrapped<AniDBResource>(n, "resources", "resource", [](const pugi::xml_node& c) {
    AniDBResource res{attr_int(c, "type"), {}};
    each(c, "externalentity", [&](const pugi::xml_node& e) {
      AniDBExternalEntity entity;
      each(e, "identifier",
           [&](const pugi::xml_node& i) { entity.identifiers.push_back(xml::text(i)); });
      each(e, "url", [&](const pugi::xml_node& u) { entity.urls.push_back(xml::text(u)); });
      // An entity without identifiers or URLs is kept too, so the number of entities stays the
      // same through reading and writing.
      res.entities.push_back(std::move(entity));
    });
    return res;
  });
  // Ids, weight and flags are attributes of the tag, while name, description and picture are child
  // elements. The picture comes from `picurl`, unlike that of the anime or a character, which
  // comes from `picture`.
  r.tags = wrapped<AniDBTag>(n, "tags", "tag", [](const pugi::xml_node& c) {
    AniDBTag t;
    t.id = attr_int(c, "id");
    t.parent_id = attr_int(c, "parentid");
    t.weight = attr_int(c, "weight");
    t.local_spoiler = attr_bool(c, "localspoiler");
    t.global_spoiler = attr_bool(c, "globalspoiler");
    t.verified = attr_bool(c, "verified");
    t.infobox = attr_bool(c, "infobox");
    t.updated = attr(c, "update");
    t.name = child_text(c, "name");
    t.description = child_text(c, "description");
    t.picture = child_text(c, "picurl");
    return t;
  });
  r.characters = wrapped<AniDBCharacter>(n, "characters", "character", [](const pugi::xml_node& c) {
    AniDBCharacter ch;
    ch.id = attr_int(c, "id");
    ch.type = attr(c, "type");
    ch.updated = attr(c, "update");
    ch.name = child_text(c, "name");
    ch.gender = child_text(c, "gender");
    // Without the element the type stays at id 0 with an empty name, and is still written out by
    // both writers.
    if (const auto kind = last_child(c, "charactertype")) {
      ch.character_type = {attr_int(kind, "id"), xml::text(kind)};
    }
    ch.description = child_text(c, "description");
    ch.picture = child_text(c, "picture");
    ch.rating = xml_rating(last_child(c, "rating"));
    // Presence of the element decides, not its content: an empty seiyuu element gives a value with
    // id 0, which is written again, while a missing one leaves the optional empty.
    if (const auto s = last_child(c, "seiyuu")) {
      ch.seiyuu = AniDBSeiyuu{attr_int(s, "id"), attr(s, "picture"), xml::text(s)};
    }
    return ch;
  });
  r.episode_list = wrapped<AniDBEpisode>(n, "episodes", "episode", [](const pugi::xml_node& c) {
    AniDBEpisode e;
    e.id = attr_int(c, "id");
    e.updated = attr(c, "update");
    if (const auto no = last_child(c, "epno")) e.number = {attr_int(no, "type"), xml::text(no)};
    e.length = child_int(c, "length");
    e.air_date = child_text(c, "airdate");
    // An episode's titles are its direct children with no `titles` wrapper around them, hence
    // each() and not wrapped().
    each(c, "title", [&](const pugi::xml_node& t) { e.titles.push_back(xml_title(t)); });
    e.rating = xml_rating(last_child(c, "rating"));
    e.summary = child_text(c, "summary");
    return e;
  });
  return r;
}

// ---------------------------------------------------------------- XML writing

std::string number(std::int64_t n) {
  return std::to_string(n);
}
// Uses the JSON number writer so that a rating has the same digits in the NFO file as in the
// stored JSON.
std::string decimal(double d) {
  std::string out;
  core::append_json_number(out, d);
  return out;
}
std::string boolean(bool b) {
  return b ? "true" : "false";
}

// Optional parts: only when not empty.
void opt_attr(xml::Element& e, std::string name, const std::string& value) {
  // Text made only of white space is not empty and is written.
  if (!value.empty()) e.attribute(std::move(name), value);
}
void opt_attr(xml::Element& e, std::string name, std::int32_t value) {
  // Only zero is left out, as a missing attribute reads back as 0; negative numbers are written.
  if (value != 0) e.attribute(std::move(name), number(value));
}
void opt_attr(xml::Element& e, std::string name, bool value) {
  // The overload for bool is needed: without it a flag would convert to the integer one and come
  // out as "1" and not "true".
  if (value) e.attribute(std::move(name), boolean(value));
}
void opt_child(xml::Element& e, std::string name, const std::string& value) {
  if (!value.empty()) e.add(std::move(name), value);
}

// The attributes are optional but the text is set even when empty, so a title without text keeps
// its place in the list.
xml::Element title_xml(const AniDBTitle& t) {
  xml::Element e("title");
  opt_attr(e, "lang", t.language);
  opt_attr(e, "type", t.kind);
  e.text = t.text;
  return e;
}

// Only the two counts may be left out. The value is written even when it is 0, so a rating element
// is never without text.
xml::Element rating_xml(std::string name, const AniDBRating& r) {
  xml::Element e(std::move(name));
  opt_attr(e, "count", r.count);
  opt_attr(e, "votes", r.votes);
  e.text = decimal(r.value);
  return e;
}

// A wrapper with one element per item; nothing for no items.
template <class T, class Make>
void opt_list(xml::Element& parent, std::string wrapper, const std::vector<T>& items, Make&& make) {
  // Returning before the wrapper is added keeps empty wrappers out of the file; the reader gives
  // an empty list for a missing wrapper.
  if (items.empty()) return;
  // `w` refers to an element inside `parent`, so nothing may be added to `parent` while the loop
  // still uses it.
  auto& w = parent.add(std::move(wrapper));
  for (const auto& item : items) w.children.push_back(make(item));
}

// ---------------------------------------------------------------- JSON

void write_list_json(core::JsonWriter& w, const std::vector<std::string>& list) {
  // null and not [] is the stored form of an empty list; get_list takes null as nothing to add, so
  // the list comes back empty.
  if (list.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& s : list) w.value(s);
  w.end_array();
}

// `fn` must write exactly one JSON value per item to the same writer; the array brackets around
// them are written here.
template <class T, class Fn>
void write_list_json(core::JsonWriter& w, const std::vector<T>& list, Fn&& fn) {
  if (list.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& item : list) fn(item);
  w.end_array();
}

void write_rating_json(core::JsonWriter& w, const AniDBRating& r) {
  w.begin_object()
      .field("count", r.count)
      .field("votes", r.votes)
      .field("value", r.value)
      .end_object();
}

void write_title_json(core::JsonWriter& w, const AniDBTitle& t) {
  w.begin_object()
      .field("language", t.language)
      .field("kind", t.kind)
      .field("text", t.text)
      .end_object();
}

// Reading: missing or null leaves the field as it is.
const json* member(const json& object, const char* key) {
  // Missing and null are made the same here, so the typed readers below need one test for both.
  // The pointer leads into `object` and is good only while that document lives.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void bad_json(const char* key, std::string_view want) {
  throw DecodeError{fmt::format("json: cannot read {} of an AniDB record: not {}", key, want)};
}

// The get overloads share one rule: a missing key leaves `out` alone, which means its default as
// the records start fresh, and a value of the wrong type throws. Nothing is converted, so the
// number 5 is not accepted as the text "5".
void get(const json& o, const char* key, std::string& out) {
  if (const json* v = member(o, key)) {
    if (!v->is_string()) bad_json(key, "a string");
    out = v->get<std::string>();
  }
}
void get(const json& o, const char* key, std::int32_t& out) {
  if (const json* v = member(o, key)) {
    // Unsigned values need their own comparison. The library keeps non-negative numbers as
    // unsigned 64-bit, and reading 18446744073709551615 as signed would give -1, which would pass
    // the range test. 2147483647 is accepted, 2147483648 is refused, and so is 5.0, since it is
    // stored as a floating-point number.
    const bool fits =
        v->is_number_integer() &&
        (v->is_number_unsigned()
             ? v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             : v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                   v->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) bad_json(key, "a 32-bit integer");
    out = static_cast<std::int32_t>(v->get<std::int64_t>());
  }
}
void get(const json& o, const char* key, bool& out) {
  if (const json* v = member(o, key)) {
    // 0, 1 and "true" are refused, stricter than the XML reader, which takes several spellings.
    if (!v->is_boolean()) bad_json(key, "a boolean");
    out = v->get<bool>();
  }
}
void get(const json& o, const char* key, double& out) {
  if (const json* v = member(o, key)) {
    // is_number also covers integers, so a rating value stored as 8 reads as 8.0.
    if (!v->is_number()) bad_json(key, "a number");
    out = v->get<double>();
  }
}
// Gives a null pointer for a missing or null member, so callers can use it directly as a
// condition; any other value that is not an object throws.
const json* object_member(const json& o, const char* key) {
  const json* v = member(o, key);
  if (v && !v->is_object()) bad_json(key, "an object");
  return v;
}
template <class T, class Read>
void get_list(const json& o, const char* key, std::vector<T>& out, Read&& read) {
  if (const json* v = member(o, key)) {
    // Tested before the loop because iterating over a JSON object would walk its values and take
    // them for list items.
    if (!v->is_array()) bad_json(key, "a list");
    // Items are added to what `out` already holds, so callers pass a list that is still empty.
    for (const auto& item : *v) out.push_back(read(item));
  }
}
// A null item becomes an empty string and is not dropped, so the list keeps its length and order.
void get(const json& o, const char* key, std::vector<std::string>& out) {
  get_list(o, key, out, [key](const json& item) {
    if (item.is_null()) return std::string();
    if (!item.is_string()) bad_json(key, "a list of strings");
    return item.get<std::string>();
  });
}
// An item that is null reads as the zero record; anything else but an object fails.
void expect_object(const json& v, const char* key) {
  if (!v.is_object() && !v.is_null()) bad_json(key, "a list of objects");
}

// Takes the pointer straight from object_member, so a missing or null rating becomes the zero
// rating without a test at the call.
AniDBRating json_rating(const json* v) {
  AniDBRating r;
  if (!v) return r;
  get(*v, "count", r.count);
  get(*v, "votes", r.votes);
  get(*v, "value", r.value);
  return r;
}

// Used for the anime's titles and for those of an episode; a wrong item is reported under "titles"
// in both cases.
AniDBTitle json_title(const json& v) {
  AniDBTitle t;
  expect_object(v, "titles");
  if (v.is_null()) return t;
  get(v, "language", t.language);
  get(v, "kind", t.kind);
  get(v, "text", t.text);
  return t;
}

// The mirror of write_json: the keys must be the same on both sides. Unknown keys are ignored and
// missing ones leave the default, so a key renamed on one side only loses its data without an
// error, also for records already stored.
AniDBResult json_record(const json& doc) {
  AniDBResult r;
  // A null document is an empty record with id 0, not a failure.
  if (doc.is_null()) return r;
  if (!doc.is_object()) throw DecodeError{"json: cannot read an AniDB record: not an object"};
  get(doc, "id", r.id);
  get(doc, "restricted", r.restricted);
  get(doc, "title", r.title);
  get(doc, "type", r.type);
  get(doc, "episodes", r.episodes);
  get(doc, "start_date", r.start_date);
  get(doc, "end_date", r.end_date);
  get(doc, "description", r.description);
  get(doc, "picture", r.picture);
  get(doc, "url", r.url);
  get_list(doc, "titles", r.titles, json_title);
  get_list(doc, "related", r.related, [](const json& v) {
    AniDBRelated x;
    expect_object(v, "related");
    if (v.is_null()) return x;
    get(v, "id", x.id);
    get(v, "type", x.type);
    get(v, "title", x.text);
    return x;
  });
  // Related and similar anime keep their text under "title", while recommendations and titles use
  // "text"; the struct field is called `text` in all four.
  get_list(doc, "similar", r.similar, [](const json& v) {
    AniDBSimilar x;
    expect_object(v, "similar");
    if (v.is_null()) return x;
    get(v, "id", x.id);
    get(v, "approval", x.approval);
    get(v, "total", x.total);
    get(v, "title", x.text);
    return x;
  });
  get_list(doc, "recommendations", r.recommendations, [](const json& v) {
    AniDBRecommendation x;
    expect_object(v, "recommendations");
    if (v.is_null()) return x;
    get(v, "type", x.type);
    get(v, "uid", x.uid);
    get(v, "text", x.text);
    return x;
  });
  get_list(doc, "creators", r.creators, [](const json& v) {
    AniDBCreator x;
    expect_object(v, "creators");
    if (v.is_null()) return x;
    get(v, "id", x.id);
    get(v, "type", x.type);
    get(v, "name", x.name);
    return x;
  });
  // Both levels are optional: without "ratings", or without one of its three members, the ratings
  // concerned stay zero.
  if (const json* ratings = object_member(doc, "ratings")) {
    r.ratings.permanent = json_rating(object_member(*ratings, "permanent"));
    r.ratings.temporary = json_rating(object_member(*ratings, "temporary"));
    r.ratings.review = json_rating(object_member(*ratings, "review"));
  }
  get_list(doc, "resources", r.resources, [](const json& v) {
    AniDBResource x;
    expect_object(v, "resources");
    if (v.is_null()) return x;
    get(v, "type", x.type);
    // The inner list follows the same rules as the outer one: null for the list gives no entities,
    // and null for an item gives an entity with two empty lists.
    get_list(v, "entities", x.entities, [](const json& e) {
      AniDBExternalEntity entity;
      expect_object(e, "entities");
      if (e.is_null()) return entity;
      get(e, "identifiers", entity.identifiers);
      get(e, "urls", entity.urls);
      return entity;
    });
    return x;
  });
  // The JSON keys follow the struct's field names and not the XML ones: "updated", "parent_id" and
  // "picture" here are `update`, `parentid` and `picurl` there.
  get_list(doc, "tags", r.tags, [](const json& v) {
    AniDBTag x;
    expect_object(v, "tags");
    if (v.is_null()) return x;
    get(v, "id", x.id);
    get(v, "parent_id", x.parent_id);
    get(v, "weight", x.weight);
    get(v, "local_spoiler", x.local_spoiler);
    get(v, "global_spoiler", x.global_spoiler);
    get(v, "verified", x.verified);
    get(v, "infobox", x.infobox);
    get(v, "updated", x.updated);
    get(v, "name", x.name);
    get(v, "description", x.description);
    get(v, "picture", x.picture);
    return x;
  });
  get_list(doc, "characters", r.characters, [](const json& v) {
    AniDBCharacter x;
    expect_object(v, "characters");
    if (v.is_null()) return x;
    get(v, "id", x.id);
    get(v, "type", x.type);
    get(v, "updated", x.updated);
    get(v, "name", x.name);
    get(v, "gender", x.gender);
    // Filled in place, since a character type is always part of the record; missing keys leave id
    // 0 and an empty name.
    if (const json* kind = object_member(v, "character_type")) {
      get(*kind, "id", x.character_type.id);
      get(*kind, "name", x.character_type.name);
    }
    get(v, "description", x.description);
    get(v, "picture", x.picture);
    x.rating = json_rating(object_member(v, "rating"));
    // Built apart and assigned only when the key holds an object, so a missing or null "seiyuu"
    // leaves the optional empty. An empty object still counts as present and gives a seiyuu with
    // id 0.
    if (const json* s = object_member(v, "seiyuu")) {
      AniDBSeiyuu seiyuu;
      get(*s, "id", seiyuu.id);
      get(*s, "picture", seiyuu.picture);
      get(*s, "name", seiyuu.name);
      x.seiyuu = std::move(seiyuu);
    }
    return x;
  });
  // Unlike the XML form, an episode's titles sit in a list of their own under "titles", so
  // get_list and json_title serve here as they do for the anime.
  get_list(doc, "episode_list", r.episode_list, [](const json& v) {
    AniDBEpisode x;
    expect_object(v, "episode_list");
    if (v.is_null()) return x;
    get(v, "id", x.id);
    get(v, "updated", x.updated);
    if (const json* no = object_member(v, "number")) {
      get(*no, "type", x.number.type);
      get(*no, "text", x.number.text);
    }
    get(v, "length", x.length);
    get(v, "air_date", x.air_date);
    get_list(v, "titles", x.titles, json_title);
    x.rating = json_rating(object_member(v, "rating"));
    get(v, "summary", x.summary);
    return x;
  });
  return r;
}

}  // namespace

std::string original_title(const AniDBResult& record) {
  // Kind and language are compared exactly and the first match in list order wins; a main title in
  // Japanese does not count.
  for (const auto& t : record.titles) {
    if (t.kind == "official" && t.language == "ja") return t.text;
  }
  return {};
}

// Writes one complete object to `w`, so a caller may place it as a value inside a larger document.
// Each key added here needs its counterpart in json_record to be read back.
void write_json(core::JsonWriter& w, const AniDBResult& r) {
  w.begin_object()
      .field("id", r.id)
      .field("restricted", r.restricted)
      .field("title", r.title)
      .field("type", r.type)
      .field("episodes", r.episodes)
      .field("start_date", r.start_date)
      .field("end_date", r.end_date)
      .field("description", r.description)
      .field("picture", r.picture)
      .field("url", r.url);
  w.key("titles");
  // Each key must be followed by one value; write_list_json gives one even for an empty list,
  // namely null.
  write_list_json(w, r.titles, [&](const AniDBTitle& t) { write_title_json(w, t); });
  w.key("related");
  write_list_json(w, r.related, [&](const AniDBRelated& x) {
    w.begin_object().field("id", x.id).field("type", x.type).field("title", x.text).end_object();
  });
  w.key("similar");
  write_list_json(w, r.similar, [&](const AniDBSimilar& x) {
    w.begin_object()
        .field("id", x.id)
        .field("approval", x.approval)
        .field("total", x.total)
        .field("title", x.text)
        .end_object();
  });
  w.key("recommendations");
  write_list_json(w, r.recommendations, [&](const AniDBRecommendation& x) {
    w.begin_object().field("type", x.type).field("uid", x.uid).field("text", x.text).end_object();
  });
  w.key("creators");
  write_list_json(w, r.creators, [&](const AniDBCreator& x) {
    w.begin_object().field("id", x.id).field("type", x.type).field("name", x.name).end_object();
  });
  // Ratings are written in full even when they are all zero, unlike lists, which turn into null.
  w.key("ratings").begin_object();
  w.key("permanent");
  write_rating_json(w, r.ratings.permanent);
  w.key("temporary");
  write_rating_json(w, r.ratings.temporary);
  w.key("review");
  write_rating_json(w, r.ratings.review);
  w.end_object();
  w.key("resources");
  write_list_json(w, r.resources, [&](const AniDBResource& x) {
    // The chain stops at the "entities" key because its value comes from the helper, and the
    // object is closed after that. The entity objects inside follow the same pattern for their two
    // lists.
    w.begin_object().field("type", x.type).key("entities");
    write_list_json(w, x.entities, [&](const AniDBExternalEntity& e) {
      w.begin_object().key("identifiers");
      // The overload without a callback, which writes plain strings and not objects.
      write_list_json(w, e.identifiers);
      w.key("urls");
      write_list_json(w, e.urls);
      w.end_object();
    });
    w.end_object();
  });
  w.key("tags");
  write_list_json(w, r.tags, [&](const AniDBTag& x) {
    w.begin_object()
        .field("id", x.id)
        .field("parent_id", x.parent_id)
        .field("weight", x.weight)
        .field("local_spoiler", x.local_spoiler)
        .field("global_spoiler", x.global_spoiler)
        .field("verified", x.verified)
        .field("infobox", x.infobox)
        .field("updated", x.updated)
        .field("name", x.name)
        .field("description", x.description)
        .field("picture", x.picture)
        .end_object();
  });
  w.key("characters");
  write_list_json(w, r.characters, [&](const AniDBCharacter& x) {
    w.begin_object()
        .field("id", x.id)
        .field("type", x.type)
        .field("updated", x.updated)
        .field("name", x.name)
        .field("gender", x.gender)
        .key("character_type")
        .begin_object()
        .field("id", x.character_type.id)
        .field("name", x.character_type.name)
        .end_object()
        .field("description", x.description)
        .field("picture", x.picture)
        .key("rating");
    // Supplies the value of the "rating" key that ended the chain above; nothing may be written
    // between the two.
    write_rating_json(w, x.rating);
    // The one key left out and not written as null. The reader treats both alike, but clients of
    // the JSON see no such key for a character without a seiyuu.
    if (x.seiyuu) {
      w.key("seiyuu")
          .begin_object()
          .field("id", x.seiyuu->id)
          .field("picture", x.seiyuu->picture)
          .field("name", x.seiyuu->name)
          .end_object();
    }
    w.end_object();
  });
  w.key("episode_list");
  write_list_json(w, r.episode_list, [&](const AniDBEpisode& x) {
    w.begin_object()
        .field("id", x.id)
        .field("updated", x.updated)
        .key("number")
        .begin_object()
        .field("type", x.number.type)
        .field("text", x.number.text)
        .end_object()
        .field("length", x.length)
        .field("air_date", x.air_date)
        .key("titles");
    // Supplies the value for the "titles" key at the end of the chain above, null when the episode
    // has none.
    write_list_json(w, x.titles, [&](const AniDBTitle& t) { write_title_json(w, t); });
    w.key("rating");
    write_rating_json(w, x.rating);
    w.field("summary", x.summary).end_object();
  });
  w.end_object();
}

// This is the text whose size check_record judges, and the one handed to the cache and the
// library. A change to write_json therefore changes all of them at once.
std::string to_json(const AniDBResult& record) {
  std::string out;
  core::JsonWriter w(out);
  write_json(w, record);
  return out;
}

core::Result<AniDBResult> read_anidb_json(std::string_view text) {
  // Text that is not readable JSON, or holds too many values, fails in read_json and is returned
  // from here at once; only a value of the wrong shape gets as far as read_anidb_value.
  return read_anidb_value(TELVARO_TRY(core::read_json(text, {.max_values = kMaxRecordValues})));
}

core::Result<AniDBResult> read_anidb_value(const nlohmann::json& value) {
  // The throwing readers end here and in read_anidb_xml: a DecodeError becomes a failure of kind
  // `invalid`, and callers see only a Result. Other exceptions, such as running out of memory, are
  // not caught.
  try {
    return json_record(value);
  } catch (const DecodeError& e) {
    return core::fail(e.message, core::ErrorKind::invalid);
  }
}

core::Result<AniDBResult> read_anidb_xml(const pugi::xml_node& element) {
  // Same boundary as for JSON; a single unreadable attribute deep in an episode fails the whole
  // record, with a message that names the element.
  try {
    return xml_record(element);
  } catch (const DecodeError& e) {
    return core::fail(e.message, core::ErrorKind::invalid);
  }
}

// The inverse of xml_record, with the same element and attribute names. Id, restricted, title,
// type and episodecount are written even when empty or zero; the optional parts are left out,
// which the reader turns back into the same defaults.
xml::Element anidb_xml(const AniDBResult& r, std::string name) {
  xml::Element e(std::move(name));
  e.attribute("id", number(r.id)).attribute("restricted", boolean(r.restricted));
  e.add("title", r.title).add("type", r.type).add("episodecount", number(r.episodes));
  opt_child(e, "startdate", r.start_date);
  opt_child(e, "enddate", r.end_date);
  opt_child(e, "description", r.description);
  opt_child(e, "picture", r.picture);
  opt_child(e, "url", r.url);
  opt_list(e, "titles", r.titles, title_xml);
  // The id is written even when 0, and the text is set without a test; only the type may be
  // missing. The item functions below treat their ids the same way.
  opt_list(e, "relatedanime", r.related, [](const AniDBRelated& x) {
    xml::Element c("anime");
    c.attribute("id", number(x.id));
    opt_attr(c, "type", x.type);
    c.text = x.text;
    return c;
  });
  opt_list(e, "similaranime", r.similar, [](const AniDBSimilar& x) {
    xml::Element c("anime");
    c.attribute("id", number(x.id));
    opt_attr(c, "approval", x.approval);
    opt_attr(c, "total", x.total);
    c.text = x.text;
    return c;
  });
  // The user id is optional here, unlike the ids of the other items: 0 is left out and reads back
  // as 0.
  opt_list(e, "recommendations", r.recommendations, [](const AniDBRecommendation& x) {
    xml::Element c("recommendation");
    opt_attr(c, "type", x.type);
    opt_attr(c, "uid", x.uid);
    c.text = x.text;
    return c;
  });
  opt_list(e, "creators", r.creators, [](const AniDBCreator& x) {
    xml::Element c("name");
    c.attribute("id", number(x.id));
    opt_attr(c, "type", x.type);
    c.text = x.name;
    return c;
  });
  // The element and its three ratings are written even for an anime without votes. The reference
  // leads into `e`, so it must not be used after the next part is added to `e`.
  auto& ratings = e.add("ratings");
  ratings.children.push_back(rating_xml("permanent", r.ratings.permanent));
  ratings.children.push_back(rating_xml("temporary", r.ratings.temporary));
  ratings.children.push_back(rating_xml("review", r.ratings.review));
  opt_list(e, "resources", r.resources, [](const AniDBResource& x) {
    xml::Element c("resource");
    c.attribute("type", number(x.type));
    for (const auto& entity : x.entities) {
      // Added even for an entity with no identifiers and no URLs, so that the reader finds the
      // same number of entities. Identifiers come first and URLs after them, each in its own
      // order.
      auto& ee = c.add("externalentity");
      for (const auto& id : entity.identifiers) ee.add("identifier", id);
      for (const auto& url : entity.urls) ee.add("url", url);
    }
    return c;
  });
  // The four flags appear only when true, so a tag without any of them reads back with all four
  // false. The name is written even when empty, the description and picture only when they have
  // text.
  opt_list(e, "tags", r.tags, [](const AniDBTag& x) {
    xml::Element c("tag");
    c.attribute("id", number(x.id));
    opt_attr(c, "parentid", x.parent_id);
    opt_attr(c, "weight", x.weight);
    opt_attr(c, "localspoiler", x.local_spoiler);
    opt_attr(c, "globalspoiler", x.global_spoiler);
    opt_attr(c, "verified", x.verified);
    opt_attr(c, "infobox", x.infobox);
    opt_attr(c, "update", x.updated);
    c.add("name", x.name);
    opt_child(c, "description", x.description);
    opt_child(c, "picurl", x.picture);
    return c;
  });
  opt_list(e, "characters", r.characters, [](const AniDBCharacter& x) {
    xml::Element c("character");
    c.attribute("id", number(x.id));
    opt_attr(c, "type", x.type);
    opt_attr(c, "update", x.updated);
    c.add("name", x.name);
    opt_child(c, "gender", x.gender);
    // Written even when the type is unknown, with id 0 and no text; the reader gives the same
    // empty type for that as for a missing element.
    auto& kind = c.add("charactertype");
    kind.attribute("id", number(x.character_type.id));
    kind.text = x.character_type.name;
    opt_child(c, "description", x.description);
    opt_child(c, "picture", x.picture);
    c.children.push_back(rating_xml("rating", x.rating));
    // Follows the optional and not its content, so a seiyuu with id 0 and no name still gets its
    // element and is present again after reading.
    if (x.seiyuu) {
      auto& s = c.add("seiyuu");
      s.attribute("id", number(x.seiyuu->id));
      opt_attr(s, "picture", x.seiyuu->picture);
      s.text = x.seiyuu->name;
    }
    return c;
  });
  opt_list(e, "episodes", r.episode_list, [](const AniDBEpisode& x) {
    xml::Element c("episode");
    c.attribute("id", number(x.id));
    opt_attr(c, "update", x.updated);
    // The number element is there even when both its parts are empty; only its type attribute may
    // be left out.
    auto& no = c.add("epno");
    opt_attr(no, "type", x.number.type);
    no.text = x.number.text;
    c.add("length", number(x.length));
    opt_child(c, "airdate", x.air_date);
    // Added straight to the episode without a wrapper, because xml_record looks for `title` among
    // the episode's own children. With opt_list the titles would sit one level too deep and be
    // lost on reading.
    for (const auto& t : x.titles) c.children.push_back(title_xml(t));
    c.children.push_back(rating_xml("rating", x.rating));
    opt_child(c, "summary", x.summary);
    return c;
  });
  return e;
}

}  // namespace telvaro::plugins
