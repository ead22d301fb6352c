#pragma once
// One anime as AniDB describes it, with every sub-record, in the two forms the program keeps
// it in: JSON (cache payloads, the column videos.anidb_json, the AniDB endpoints) and XML (the
// AniDB HTTP API's reply, and the `anidb` element of NFO files).
//
// Reading XML: elements and attributes are matched by their local name whatever namespace
// prefix they carry (so xml:lang fills `language`), what is not listed is ignored, numbers and
// booleans may carry white space around them and read as 0 or false when empty, and any other
// text that is not a valid number or boolean makes the whole reading fail. Writing XML: the
// listed order, and fields that may be left out are left out when empty (0, false, "", no
// items, absent).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "plugins/xml.hpp"

namespace telvaro::plugins {

struct AniDBTitle {
  std::string language;  // attribute lang
  std::string kind;      // attribute type
  std::string text;
  bool operator==(const AniDBTitle&) const = default;
};

struct AniDBRelated {
  std::int32_t id = 0;
  std::string type;
  std::string text;  // JSON "title"
  bool operator==(const AniDBRelated&) const = default;
};

struct AniDBSimilar {
  std::int32_t id = 0;
  std::int32_t approval = 0;
  std::int32_t total = 0;
  std::string text;  // JSON "title"
  bool operator==(const AniDBSimilar&) const = default;
};

struct AniDBRecommendation {
  std::string type;
  std::int32_t uid = 0;
  std::string text;
  bool operator==(const AniDBRecommendation&) const = default;
};

struct AniDBCreator {
  std::int32_t id = 0;
  std::string type;
  std::string name;
  bool operator==(const AniDBCreator&) const = default;
};

struct AniDBRating {
  std::int32_t count = 0;
  std::int32_t votes = 0;
  double value = 0;
  bool operator==(const AniDBRating&) const = default;
};

struct AniDBRatings {
  AniDBRating permanent;
  AniDBRating temporary;
  AniDBRating review;
  bool operator==(const AniDBRatings&) const = default;
};

struct AniDBExternalEntity {
  std::vector<std::string> identifiers;
  std::vector<std::string> urls;
  bool operator==(const AniDBExternalEntity&) const = default;
};

struct AniDBResource {
  std::int32_t type = 0;
  std::vector<AniDBExternalEntity> entities;
  bool operator==(const AniDBResource&) const = default;
};

struct AniDBTag {
  std::int32_t id = 0;
  std::int32_t parent_id = 0;
  std::int32_t weight = 0;
  bool local_spoiler = false;
  bool global_spoiler = false;
  bool verified = false;
  bool infobox = false;
  std::string updated;
  std::string name;
  std::string description;
  std::string picture;  // XML picurl
  bool operator==(const AniDBTag&) const = default;
};

struct AniDBCharacterType {
  std::int32_t id = 0;
  std::string name;
  bool operator==(const AniDBCharacterType&) const = default;
};

struct AniDBSeiyuu {
  std::int32_t id = 0;
  std::string picture;
  std::string name;
  bool operator==(const AniDBSeiyuu&) const = default;
};

struct AniDBCharacter {
  std::int32_t id = 0;
  std::string type;
  std::string updated;
  std::string name;
  std::string gender;
  AniDBCharacterType character_type;
  std::string description;
  std::string picture;
  AniDBRating rating;
  std::optional<AniDBSeiyuu> seiyuu;
  bool operator==(const AniDBCharacter&) const = default;
};

struct AniDBEpisodeNumber {
  std::int32_t type = 0;
  std::string text;
  bool operator==(const AniDBEpisodeNumber&) const = default;
};

struct AniDBEpisode {
  std::int32_t id = 0;
  std::string updated;
  AniDBEpisodeNumber number;  // XML epno
  std::int32_t length = 0;
  std::string air_date;
  std::vector<AniDBTitle> titles;
  AniDBRating rating;
  std::string summary;
  bool operator==(const AniDBEpisode&) const = default;
};

struct AniDBResult {
  std::int32_t id = 0;
  bool restricted = false;
  std::string title;
  std::string type;
  std::int32_t episodes = 0;  // XML episodecount
  std::string start_date;
  std::string end_date;
  std::string description;
  std::string picture;
  std::string url;
  std::vector<AniDBTitle> titles;
  std::vector<AniDBRelated> related;
  std::vector<AniDBSimilar> similar;
  std::vector<AniDBRecommendation> recommendations;
  std::vector<AniDBCreator> creators;
  AniDBRatings ratings;
  std::vector<AniDBResource> resources;
  std::vector<AniDBTag> tags;
  std::vector<AniDBCharacter> characters;
  std::vector<AniDBEpisode> episode_list;  // XML wrapper episodes

  bool operator==(const AniDBResult&) const = default;
};

// The text of the first title whose kind is exactly "official" and whose language is exactly
// "ja"; "" when there is none.
std::string original_title(const AniDBResult& record);

// ---- JSON form: every key always written except "seiyuu" when absent; a list without items
// is null.
void write_json(core::JsonWriter& w, const AniDBResult& record);
std::string to_json(const AniDBResult& record);
// The first JSON value of `json` (what follows is not looked at); keys not listed are ignored,
// a missing key or null leaves the field empty, a value of another type (or an integer outside
// 32 bits) is a failure.
// At most kMaxRecordValues JSON values are read (a record of a series of a thousand episodes
// holds some 30,000).
inline constexpr std::size_t kMaxRecordValues = 100'000;
core::Result<AniDBResult> read_anidb_json(std::string_view json);
// The same from a value already read.
core::Result<AniDBResult> read_anidb_value(const nlohmann::json& value);

// ---- XML form
// The record from `element` (the root of an AniDB reply, or an NFO file's `anidb` element).
core::Result<AniDBResult> read_anidb_xml(const pugi::xml_node& element);

// `record` as the element `name`, ready for xml::write.
xml::Element anidb_xml(const AniDBResult& record, std::string name);

}  // namespace telvaro::plugins
