// NFO files beside the videos: writing one or all of them from the catalogue, and reading one
// back into it.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "plugins/plugins.hpp"
#include "plugins/xml.hpp"

namespace telvaro::plugins {
namespace {

// The text of an external identifier: a string as it is, a number in plain decimal notation.
std::string identifier_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    char buf[512];
    // The fixed format avoids an exponent: 1.5e10 becomes 15000000000. The buffer has room for the
    // longest double written this way.
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value.get<double>(), std::chars_format::fixed);
    if (ec == std::errc{}) return std::string(buf, end);
  }
  // Booleans, null, arrays and objects end up here and are kept as their JSON text.
  return core::to_wire_json(value);
}

std::vector<UniqueID> unique_ids(std::string_view external_ids) {
  std::vector<UniqueID> out;
  // With false as the third argument, malformed text gives a discarded value instead of an
  // exception. That is not an object either, so both cases yield an empty list.
  const auto doc = nlohmann::json::parse(external_ids, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) out.push_back({key, identifier_text(value)});
  return out;
}

core::Result<std::string> read_whole(const std::string& path) {
  const core::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return core::fail(core::Error::from_errno(errno, "open", path));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(core::Error::from_errno(errno, "read", path));
  if (S_ISDIR(st.st_mode)) return core::fail(core::Error::from_errno(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode)) {
    return core::fail(fmt::format("read {}: not a regular file", path), core::ErrorKind::invalid);
  }
  auto too_large = [&] {
    return core::fail(
        fmt::format("read {}: the file is larger than {} MiB", path, kNfoReadLimit >> 20),
        core::ErrorKind::too_large);
  };
  // Refused by its size before a byte is read; the loop below still stops a file that grows.
  if (static_cast<std::uint64_t>(st.st_size) > kNfoReadLimit) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::from_errno(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kNfoReadLimit) return too_large();
  }
  return out;
}

// A year of the four digits that begin `text` ("2004", "2004-11-05"); 0 for anything else.
std::int32_t year_of(std::string_view text) {
  text = core::trim_space(text);
  if (text.size() < 4 || (text.size() > 4 && text[4] != '-')) return 0;
  std::int32_t year = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + 4, year);
  if (ec != std::errc() || end != text.data() + 4 || year < 1) return 0;
  return year;
}

// A decimal number ("7.5", also "7,5"); 0 for anything else.
double number_of(std::string_view text) {
  std::string number(core::trim_space(text));
  std::replace(number.begin(), number.end(), ',', '.');
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

// A rating out of `max` as one out of 10; 0 for no number or one outside 0 to max.
double rating_of(std::string_view text, double max = 10) {
  const double value = number_of(text);
  if (!(max > 0) || !(value > 0) || value > max) return 0;
  return value * 10 / max;
}

// The facts other media software writes beside the texts: the year, the genres, the rating.
// The genres are held to the limits of the tags, checked as they come.
core::Result<void> read_facts(const pugi::xml_node& root, NFO& nfo) {
  for (std::string_view name : {"year", "premiered", "aired"}) {
    if (const auto c = xml::last_child(root, name); c && nfo.year == 0)
      nfo.year = year_of(xml::text(c));
  }
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || xml::local_name(c.name()) != "genre") continue;
    const std::string text = xml::text(c);
    std::string_view rest = text;
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view piece = core::trim_space(rest.substr(0, slash));
      if (piece.size() > kMaxTagBytes) {
        return core::fail(fmt::format("a genre is longer than {} bytes", kMaxTagBytes),
                          core::ErrorKind::too_large);
      }
      if (!piece.empty()) nfo.genres.emplace_back(piece);
      if (nfo.genres.size() > kMaxTags) {
        return core::fail(fmt::format("more than {} genres", kMaxTags), core::ErrorKind::too_large);
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (const auto c = xml::last_child(root, "rating")) nfo.rating = rating_of(xml::text(c));
  if (nfo.rating != 0) return {};
  const auto ratings = xml::last_child(root, "ratings");
  pugi::xml_node chosen;
  for (pugi::xml_node c = ratings.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || xml::local_name(c.name()) != "rating") continue;
    if (!chosen) chosen = c;
    if (std::string_view(xml::attribute(c, "default").value()) == "true") {
      chosen = c;
      break;
    }
  }
  if (chosen) {
    const std::string_view max = xml::attribute(chosen, "max").value();
    nfo.rating =
        rating_of(xml::text(xml::child(chosen, "value")), max.empty() ? 10 : number_of(max));
  }
  return {};
}

// A rating as the file writes it: the shortest decimal that reads back the same.
std::string rating_text(double rating) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rating);
  return ec == std::errc{} ? std::string(buf, end) : std::string();
}

// The pieces of a list column ("a, b,, c"), trimmed, without empty ones.
std::vector<std::string> list_pieces(std::string_view column) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = column.find(',');
    const std::string_view piece = core::trim_space(column.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    column.remove_prefix(comma + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::string nfo_path(std::string_view video_path) {
  const auto slash = video_path.rfind('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = video_path.rfind('.');
  // A dot counts only within the file name. "/v/clip.mkv" gives "/v/clip.nfo"; in "/v/a.b/clip"
  // the last dot is at 4 and the name starts at 7, so the whole path is kept and the result is
  // "/v/a.b/clip.nfo".
  const std::string_view stem =
      dot != std::string_view::npos && dot >= name_at ? video_path.substr(0, dot) : video_path;
  return std::string(stem) + ".nfo";
}

std::string write_nfo_document(const NFO& nfo) {
  xml::Element movie("movie");
  movie.add("title", nfo.title);
  if (!nfo.original_title.empty()) movie.add("originaltitle", nfo.original_title);
  if (!nfo.plot.empty()) movie.add("plot", nfo.plot);
  if (nfo.year != 0) movie.add("year", std::to_string(nfo.year));
  if (nfo.rating > 0) movie.add("rating", rating_text(nfo.rating));
  for (const auto& genre : nfo.genres) movie.add("genre", genre);
  for (const auto& tag : nfo.tags) movie.add("tag", tag);
  for (const auto& id : nfo.unique_ids) {
    movie.add("uniqueid").attribute("type", id.type).text = id.value;
  }
  if (nfo.anidb) movie.children.push_back(anidb_xml(*nfo.anidb, "anidb"));
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml::write(out, movie, 0);
  return out;
}

core::Result<NFO> read_nfo_document(std::string_view bytes) {
  xml::Document doc;
  TELVARO_TRY(xml::parse(doc, bytes));
  const pugi::xml_node root = doc.root();
  if (xml::local_name(root.name()) != "movie") {
    return core::fail(
        fmt::format("expected element type <movie> but have <{}>", xml::local_name(root.name())),
        core::ErrorKind::invalid);
  }
  NFO nfo;
  auto text_of = [&](std::string_view name) {
    const auto c = xml::last_child(root, name);
    return c ? xml::text(c) : std::string();
  };
  nfo.title = text_of("title");
  TELVARO_TRY(check_title(nfo.title));
  nfo.original_title = text_of("originaltitle");
  TELVARO_TRY(check_title(nfo.original_title));
  nfo.plot = text_of("plot");
  TELVARO_TRY(check_description(nfo.plot));
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = xml::local_name(c.name());
    if (name == "tag") {
      nfo.tags.push_back(xml::text(c));
      // Checked as they come, so a file of a million tags is refused at the first one too many.
      if (nfo.tags.size() > kMaxTags || nfo.tags.back().size() > kMaxTagBytes) {
        return core::fail(check_tags(nfo.tags).error());
      }
    } else if (name == "uniqueid") {
      nfo.unique_ids.push_back({xml::attribute(c, "type").value(), xml::text(c)});
    }
  }
  if (const auto anidb = xml::last_child(root, "anidb")) {
    nfo.anidb = TELVARO_TRY(read_anidb_xml(anidb));
  }
  TELVARO_TRY(read_facts(root, nfo));
  return nfo;
}

core::Result<library::ImportedMetadata> nfo_metadata(std::string bytes) {
  const NFO nfo = TELVARO_TRY(read_nfo_document(bytes));
  std::string().swap(bytes);  // not held while the record is encoded
  std::map<std::string, std::string> ids;
  for (const auto& id : nfo.unique_ids) ids[id.type] = id.value;
  std::string external_ids;
  {
    core::JsonWriter w(external_ids);
    w.begin_object();
    for (const auto& [type, value] : ids) w.field(type, value);
    w.end_object();
  }
  library::ImportedMetadata metadata;
  metadata.title = nfo.title;
  metadata.description = nfo.plot;
  metadata.tags = joined(nfo.tags);
  TELVARO_TRY(check_external_ids(external_ids));
  metadata.external_ids = std::move(external_ids);
  metadata.anidb_json = nfo.anidb ? to_json(*nfo.anidb) : "{}";
  TELVARO_TRY(check_record(metadata.anidb_json));
  metadata.year = nfo.year;
  metadata.genres = joined(nfo.genres);
  metadata.rating = nfo.rating;
  return metadata;
}

core::Result<void> Service::write_nfo(const core::Context& ctx, std::int64_t video_id) const {
  auto video = TELVARO_TRY(lib_.get(ctx, video_id));
  NFO nfo;
  nfo.title = video.title;
  nfo.plot = video.description;
  const std::string target = nfo_path(video.path);
  // A file that could not be read back is not written.
  auto refuse = [&](const core::Error& why) {
    return core::fail(why.reword(fmt::format("write {}: {}", target, why.message())));
  };
  // The names seen so far, as views into the column and the record, which outlive the set.
  std::unordered_set<std::string_view> seen;
  std::string_view tags = video.tags;
  while (true) {
    const auto comma = tags.find(',');
    const std::string_view piece = core::trim_space(tags.substr(0, comma));
    if (!piece.empty()) {
      nfo.tags.emplace_back(piece);
      seen.insert(piece);
      if (nfo.tags.size() > kMaxTags) return refuse(check_tags(nfo.tags).error());
    }
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  nfo.unique_ids = unique_ids(video.external_ids);
  nfo.year = video.year;
  nfo.genres = list_pieces(video.genres);
  nfo.rating = video.rating;
  if (auto record = read_anidb_json(video.anidb_json); record && record->id != 0) {
    nfo.original_title = original_title(*record);
    // A name already among the tags is not repeated: the tags read back from this file hold
    // the record's tag names, and writing them again must not add them a second time.
    for (const auto& tag : record->tags) {
      if (!tag.name.empty() && seen.insert(tag.name).second) {
        nfo.tags.push_back(tag.name);
        if (nfo.tags.size() > kMaxTags) return refuse(check_tags(nfo.tags).error());
      }
    }
    nfo.anidb = std::move(*record);
  }
  std::string().swap(video.anidb_json);  // decoded: not held while the file is built
  for (const auto& checked : {check_tags(nfo.tags), check_title(nfo.title),
                              check_title(nfo.original_title), check_description(nfo.plot)}) {
    if (!checked) return refuse(checked.error());
  }
  const std::string document = write_nfo_document(nfo);

  // Written beside the video under a temporary name and renamed into place, so a failed or
  // interrupted write never leaves a part of a file where a good one stood.
  auto file = TELVARO_TRY(core::ReplacingFile::create(target, 0644, ".nfo-"));
  TELVARO_TRY(file.write(document));
  return file.commit();
}

core::Result<void> Service::read_nfo(const core::Context& ctx, std::int64_t video_id) const {
  const auto video = TELVARO_TRY(lib_.get(ctx, video_id));
  std::string bytes = TELVARO_TRY(read_whole(nfo_path(video.path)));
  const library::ImportedMetadata metadata = TELVARO_TRY(nfo_metadata(std::move(bytes)));
  return lib_.import_metadata(ctx, video_id, metadata);
}

// Stops at the first failure, and files already written stay. If the second of three ids fails,
// written is 1, failure holds its error and the third is not tried.
WriteAllOutcome Service::write_all_nfo(const core::Context& ctx) const {
  WriteAllOutcome outcome;
  // The ids are read whole first: the connection is free again while the files are written.
  auto ids = lib_.ids(ctx);
  if (!ids) {
    outcome.failure = ids.error();
    return outcome;
  }
  for (const std::int64_t id : *ids) {
    // Checked before each video, so a cancelled run ends between two files and still reports how
    // many were written.
    if (auto err = ctx.err()) {
      outcome.failure = *err;
      return outcome;
    }
    if (auto written = write_nfo(ctx, id); !written) {
      outcome.failure = written.error();
      return outcome;
    }
    ++outcome.written;
  }
  return outcome;
}

}  // namespace telvaro::plugins
