// The AniDB lookup by anime id, applying a record to a video, and the cover download.

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "i18n/i18n.hpp"
#include "plugins/plugins.hpp"
#include "plugins/xml.hpp"

namespace telvaro::plugins {
namespace {

// The failures a person reads, in German as the detail page shows them.
std::string text(std::string_view key) {
  return std::string(i18n::t("de", key));
}

// Kind `other` is the default for plain failures such as an unusable name or an HTTP status;
// callers pass `invalid` for wrong content and `too_large` for a body over the limit.
core::Error cover_failure(std::string_view message, core::ErrorKind kind = core::ErrorKind::other) {
  return core::Error(std::string(message), kind);
}

}  // namespace

// Books a time slot under the lock and then waits outside it, so callers on several threads line
// up spacing_ apart and none holds the mutex while it sleeps. With a spacing of 2 s, three calls
// at the same moment get the slots now, now + 2 s and now + 4 s.
core::Result<void> Pacer::wait_turn(const core::Context& ctx) {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point mine;
  {
    std::lock_guard lock(mu_);
    // A slot that is unset or already past is replaced by now, so idle time is not saved up for a
    // later burst.
    mine = next_ && *next_ > now ? *next_ : now;
    // Booked before the wait: a caller cancelled while waiting still uses up its slot, and the
    // callers behind it keep theirs.
    next_ = mine + spacing_;
  }
  // A wait that was cut short ends with the context's own error. The check after it also covers
  // the caller whose slot is now and who does not wait at all.
  if (mine > now && ctx.wait_for(mine - now)) return core::fail(*ctx.err());
  return ctx.check();
}

// Works on bytes, not characters: "a b" becomes "a%20b" and a UTF-8 "é" becomes "%C3%A9". A slash
// is not in the kept set and turns into "%2F", so the result stays a single path segment.
std::string path_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Made unsigned first, since a plain char may be negative above 0x7F and `c >> 4` would then
    // index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// An `error` root becomes a failure carrying its text, and a field that cannot be read fails the
// whole reply. Only then is the display title chosen from the title list.
core::Result<AniDBResult> decode_anidb(std::string_view reply) {
  xml::Document doc;
  TELVARO_TRY(xml::parse(doc, reply));
  const pugi::xml_node root = doc.root();
  if (xml::local_name(root.name()) == "error") {
    return core::fail(fmt::format("AniDB: {}", core::trim_space(xml::text(root))));
  }
  auto record = TELVARO_TRY(read_anidb_xml(root));
  // A missing or empty id attribute reads as 0, so this also refuses well-formed XML that holds no
  // anime.
  if (record.id == 0) return core::fail(text("anidb.no_anime"));
  // A main title overwrites what is there, while an official one only fills an empty title. The
  // order official "A", main "B", official "C" gives "A", then "B", and stays "B".
  for (const auto& t : record.titles) {
    // The main title, else the first official one.
    if (t.kind == "main") {  // NOLINT(bugprone-branch-clone)
      record.title = t.text;
    } else if (t.kind == "official" && record.title.empty()) {
      record.title = t.text;
    }
  }
  return record;
}

// The cache is asked first, so a hit needs neither the client settings nor a turn at the pacer. A
// record enters the cache only after it was decoded and passed check_record; a failed lookup is
// therefore not remembered.
core::Result<AniDBResult> Service::anidb_lookup(const core::Context& ctx, std::int32_t aid) const {
  const std::string key = fmt::format("anidb:v2:{}", aid);
  if (auto cached = cache_get(ctx, key)) return read_anidb_json(*cached);

  const std::string client = setting(ctx, kOnlineMetadata, kAniDBClient);
  const std::string version = setting(ctx, kOnlineMetadata, kAniDBClientVer);
  if (client.empty() || version.empty()) {
    return core::fail(text("anidb.not_configured"), core::ErrorKind::invalid);
  }
  HttpRequest request;
  request.url =
      fmt::format("{}/httpapi?request=anime&protover=1&client={}&clientver={}&aid={}",
                  base_address(ctx, kAniDBApiBase), core::form_escape(core::to_lower(client)),
                  core::form_escape(version), aid);
  request.body_limit = kAniDBBodyLimit;
  request.error_body_limit = kAniDBErrorTextLimit;
  // Taken after the cache and the settings, so that only a lookup about to send a request uses up
  // a slot.
  TELVARO_TRY(anidb_pacer_.wait_turn(ctx));
  auto reply = TELVARO_TRY(client_.get(ctx, request));
  if (reply.status != 200) {
    // substr stops at the end of a shorter body. A body of nothing but white space leaves `shown`
    // empty, and the status line then stands alone.
    const std::string_view shown =
        core::trim_space(std::string_view(reply.body).substr(0, kAniDBErrorTextLimit));
    if (shown.empty()) return core::fail(fmt::format("AniDB HTTP {}", reply.status_line));
    return core::fail(fmt::format("AniDB HTTP {}: {}", reply.status_line, shown));
  }
  // A record cut at the limit is no record: it is refused, not read as far as it goes.
  if (reply.truncated) {
    return core::fail(fmt::format("AniDB: the answer is longer than {} bytes", kAniDBBodyLimit),
                      core::ErrorKind::too_large);
  }
  auto record = TELVARO_TRY(decode_anidb(reply.body));
  // The swap releases the buffer, which clear() need not do, before the JSON copy of the record is
  // built.
  std::string().swap(reply.body);
  // A record too long to be stored with a video is of no use.
  const std::string stored = to_json(record);
  TELVARO_TRY(check_record(stored));
  cache_put(ctx, key, stored, kAniDBCacheLifetime);
  return record;
}

// The title, the description and the stored form are checked before the library is touched, so a
// refused record changes nothing. The NFO file comes last because it is built from the stored
// data; if writing it fails, the library change stays.
core::Result<void> Service::apply_anidb(const core::Context& ctx, std::int64_t video_id,
                                        AniDBResult record) const {
  TELVARO_TRY(check_title(record.title));
  TELVARO_TRY(check_description(record.description));
  {
    const std::string stored = to_json(record);
    TELVARO_TRY(check_record(stored));
    TELVARO_TRY(lib_.set_anidb_metadata(ctx, video_id, record.title, record.description,
                                        anidb_external_ids(record.id), stored));
  }
  record = {};  // stored: the file is built from the stored copy
  return write_nfo(ctx, video_id);
}

// Saves the cover beside the video and makes it the poster. Only the base name of `picture` is
// used, so directories in it reach neither the URL nor the target path.
core::Result<std::string> Service::download_anidb_poster(const core::Context& ctx,
                                                         std::int64_t video_id,
                                                         std::string_view picture) const {
  const std::string_view name = core::base_name(core::trim_space(picture));
  const std::string ext = core::lower_extension(name);
  if (name == "." || (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp")) {
    return core::fail(cover_failure(text("anidb.cover_no_name")));
  }
  const auto video = TELVARO_TRY(lib_.get(ctx, video_id));
  const auto slash = video.path.rfind('/');
  // The directory keeps its slash: "show/ep1.mkv" with a ".jpg" picture gives "show/", the stem
  // "ep1" and the target "show/ep1.anidb-cover.jpg". A path without a slash gives ".", which is
  // dropped again when the target is put together.
  const std::string dir = slash == std::string::npos ? "." : video.path.substr(0, slash + 1);
  const std::string_view file = slash == std::string::npos
                                    ? std::string_view(video.path)
                                    : std::string_view(video.path).substr(slash + 1);
  const std::string stem(file.substr(0, file.size() - core::extension(file).size()));
  const std::string target = (dir == "." ? std::string() : dir) + stem + ".anidb-cover" + ext;

  // A cover saved before, for whatever record, is used as it is.
  struct stat st {};
  // The extension is part of the target, so a saved ".png" cover is not found when the record now
  // names a ".jpg".
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    TELVARO_TRY(lib_.set_poster(ctx, video_id, target));
    return target;
  }

  HttpRequest request;
  request.url = base_address(ctx, kAniDBImageBase) + "/images/main/" + path_escape(name);
  // One byte above the limit, so a cover of exactly kCoverLimit bytes still arrives whole and a
  // longer one can be told from it.
  request.body_limit = kCoverLimit + 1;
  request.error_body_limit = 1;
  auto reply = TELVARO_TRY(client_.get(ctx, request));
  if (reply.status != 200) {
    return core::fail(cover_failure(fmt::format("AniDB-Cover HTTP {}", reply.status_line)));
  }
  // A reply without a content type passes here and is judged by its bytes below.
  if (!reply.content_type.empty() && !reply.content_type.starts_with("image/")) {
    return core::fail(
        cover_failure(fmt::format(fmt::runtime(text("anidb.cover_type")), reply.content_type),
                      core::ErrorKind::invalid));
  }
  if (reply.truncated || reply.body.size() > kCoverLimit) {
    return core::fail(cover_failure(text("anidb.cover_too_large"), core::ErrorKind::too_large));
  }
  // The content type proves nothing (an error page may come as image/jpeg, or without one):
  // the first bytes must be those of the format the name's extension stands for, since that
  // extension decides the type the poster is served with.
  const std::string_view want = ext == ".png"    ? "image/png"
                                : ext == ".webp" ? "image/webp"
                                                 : "image/jpeg";
  // Sixteen bytes cover the longest signature needed: WebP has "RIFF" at offset 0 and "WEBP" at
  // offset 8.
  if (core::sniff_image_type(std::string_view(reply.body).substr(0, 16)) != want) {
    return core::fail(cover_failure(
        fmt::format(fmt::runtime(text("anidb.cover_not_image")), want.substr(want.find('/') + 1)),
        core::ErrorKind::invalid));
  }
  // The library is pointed at the target only after the commit, so a failed write leaves the
  // video's poster setting as it was.
  auto temp = TELVARO_TRY(core::ReplacingFile::create(target, 0600, ".anidb-cover-"));
  TELVARO_TRY(temp.write(reply.body));
  TELVARO_TRY(temp.commit());
  TELVARO_TRY(lib_.set_poster(ctx, video_id, target));
  return target;
}

}  // namespace telvaro::plugins
