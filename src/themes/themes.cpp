#include "themes/themes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace telvaro::themes {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::ErrorKind;
using core::fail;
using core::Result;

constexpr std::string_view kAllowedTypes[] = {".css",  ".png", ".jpg",  ".jpeg",
                                              ".webp", ".svg", ".woff", ".woff2"};
constexpr std::string_view kForbiddenCss[] = {"@import", "http:", "https:", "url(//",
                                              "javascript:"};

std::string slashes(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool allowed_type(std::string_view ext) {
  return std::find(std::begin(kAllowedTypes), std::end(kAllowedTypes), ext) !=
         std::end(kAllowedTypes);
}

bool is_hex(char c) {
  return core::hex_value(c) >= 0;
}

bool is_css_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The sheet with its escapes read the way a browser reads them: a backslash and one to six
// hexadecimal digits, with one white space character after them (a CR LF counts as one), is
// that code point (U+FFFD for 0, a surrogate, or beyond U+10FFFF); a backslash before a line
// end is dropped with it (a continued string); before any other character it is that
// character. So "@\69mport" and "@\49 MPORT" read as "@import".
std::string decode_css_escapes(std::string_view sheet) {
  std::string out;
  out.reserve(sheet.size());
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    if (sheet[i] != '\\' || i + 1 == sheet.size()) {
      out.push_back(sheet[i]);
      continue;
    }
    const char next = sheet[++i];
    if (!is_hex(next)) {
      if (next == '\r' && i + 1 < sheet.size() && sheet[i + 1] == '\n') ++i;
      if (next != '\n' && next != '\r' && next != '\f') out.push_back(next);
      continue;
    }
    std::uint32_t code = 0;
    std::size_t digits = 0;
    for (; digits < 6 && i < sheet.size() && is_hex(sheet[i]); ++digits, ++i) {
      code = code * 16 + static_cast<std::uint32_t>(core::hex_value(sheet[i]));
    }
    if (i < sheet.size() && is_css_space(sheet[i])) {
      if (sheet[i] == '\r' && i + 1 < sheet.size() && sheet[i + 1] == '\n') ++i;
    } else {
      --i;  // the loop steps onto the character after the digits
    }
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      code = core::kReplacementChar;
    }
    core::append_rune(out, static_cast<char32_t>(code));
  }
  return out;
}

// The sheet without its comments ("/*" to the next "*/", or to the end), so that a comment
// inside a word ("@im/**/port") does not hide it.
std::string without_css_comments(std::string_view sheet) {
  std::string out;
  out.reserve(sheet.size());
  for (std::size_t i = 0; i < sheet.size();) {
    const std::size_t open = sheet.find("/*", i);
    out.append(sheet.substr(i, open == std::string_view::npos ? open : open - i));
    if (open == std::string_view::npos) break;
    const std::size_t close = sheet.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    i = close + 2;
  }
  return out;
}

// Whether the lower-case `text` holds a forbidden text, or a "url(" whose address, after
// white space and an opening quote, begins with "//" (an address on another host).
bool names_forbidden(std::string_view text) {
  for (std::string_view forbidden : kForbiddenCss) {
    if (text.find(forbidden) != std::string_view::npos) return true;
  }
  for (std::size_t at = text.find("url("); at != std::string_view::npos;
       at = text.find("url(", at + 4)) {
    std::size_t i = at + 4;
    while (i < text.size() && is_css_space(text[i])) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && is_css_space(text[i])) ++i;
    if (text.substr(i).starts_with("//")) return true;
  }
  return false;
}

// Invalid UTF-8 in a message (the JSON reader quotes what it read) as U+FFFD, so the text can
// go into a reply as it is.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto rune = core::decode_rune(text);
    if (rune.code == core::kReplacementChar && rune.size == 1) {
      core::append_rune(out, rune.code);
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

// Decodes the first JSON value of `text` into `manifest`: the keys present (and not null)
// replace its fields, other keys are ignored. A value that is null leaves it as it is.
Result<void> decode_manifest(std::string_view text, Manifest& manifest) {
  nlohmann::json value;
  try {
    std::istringstream in{std::string(text)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the reader's own words only.
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    return fail(valid_utf8(what), ErrorKind::invalid);
  }
  if (value.is_null()) return {};
  if (!value.is_object()) return fail("theme.json is not a JSON object", ErrorKind::invalid);
  constexpr std::pair<const char*, std::string Manifest::*> kFields[] = {
      {"id", &Manifest::id},
      {"name", &Manifest::name},
      {"version", &Manifest::version},
      {"author", &Manifest::author},
      {"description", &Manifest::description},
  };
  for (const auto& [key, field] : kFields) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string())
      return fail(fmt::format("\"{}\" is not a string", key), ErrorKind::invalid);
    manifest.*field = it->get<std::string>();
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno(errno, "open", path));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(Error::from_errno(errno, "read", path));
  return std::move(buffer).str();
}

Result<Manifest> read_manifest(const std::string& path) {
  const std::string text = TELVARO_TRY(read_file(path));
  Manifest manifest;
  TELVARO_TRY(decode_manifest(text, manifest));
  return manifest;
}

// The archive, opened over bytes that stay the caller's.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

Result<Archive> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    Error e(zip_error_strerror(&error), ErrorKind::invalid);
    zip_error_fini(&error);
    return fail(e.wrap("invalid theme ZIP"));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    Error e(zip_error_strerror(&error), ErrorKind::invalid);
    zip_error_fini(&error);
    return fail(e.wrap("invalid theme ZIP"));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// One entry as the checks see it.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;        // as stored, backslashes turned into slashes
  std::string cleaned;     // safe_name of it
  std::uint64_t size = 0;  // the uncompressed size the archive declares
  bool folder = false;
  bool link = false;
};

Error entry_error(zip_t* archive, std::string_view name) {
  return Error(fmt::format("{}: {}", name, zip_strerror(archive)), ErrorKind::invalid);
}

// Streams the data of an entry to `sink`, at most `declared` bytes; data beyond the declared
// size fails with "unpacked theme exceeds 20 MiB" (the declared sizes are what the limit
// counts, so an entry may not bring more than it declares).
template <class Sink>
Result<void> read_entry(zip_t* archive, const Entry& entry, Sink&& sink) {
  ZipFile file(zip_fopen_index(archive, entry.index, 0));
  if (!file) return fail(entry_error(archive, entry.name));
  char buffer[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      return fail(Error(fmt::format("{}: {}", entry.name, zip_file_strerror(file.get())),
                        ErrorKind::invalid));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > entry.size) return fail("unpacked theme exceeds 20 MiB", ErrorKind::too_large);
    TELVARO_TRY(sink(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  return {};
}

// libzip on 32-bit Debian is built with a 32-bit time_t while this program may use a 64-bit one
// (see cmake/toolchain-armhf.cmake): zip_stat_t then differs from `mtime` on. The fields read
// here all lie before it, where both layouts agree; the library never writes beyond its own,
// smaller layout.
static_assert(offsetof(zip_stat_t, valid) < offsetof(zip_stat_t, mtime) &&
                  offsetof(zip_stat_t, name) < offsetof(zip_stat_t, mtime) &&
                  offsetof(zip_stat_t, size) < offsetof(zip_stat_t, mtime),
              "the theme installer reads only zip_stat_t fields before its time_t");

Result<std::vector<Entry>> entries(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count > kMaxEntries) return fail("theme ZIP has too many files", ErrorKind::too_large);
  std::vector<Entry> out;
  out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return fail(Error(zip_strerror(archive), ErrorKind::invalid).wrap("invalid theme ZIP"));
    }
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    e.name = slashes(st.name);
    e.size = st.size;
    e.folder = e.name.ends_with('/');
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, e.index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      e.link = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A working folder that is removed with all its content unless it was renamed into place.
class WorkingFolder {
 public:
  explicit WorkingFolder(std::string path) : path_(std::move(path)) {}
  ~WorkingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

Result<std::string> make_working_folder(const std::string& root) {
  std::string name = root + "/.install-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return fail(Error::from_errno(errno, "mkdir", name));
  return name;
}

Result<void> write_entry(zip_t* archive, const Entry& entry, const std::string& work) {
  const std::string target = work + "/" + entry.cleaned;
  if (auto slash = entry.cleaned.rfind('/'); slash != std::string::npos) {
    TELVARO_TRY(core::make_dirs(work + "/" + entry.cleaned.substr(0, slash), 0755));
  }
  // Every name is new in a fresh folder that holds no links, so nothing is ever followed or
  // overwritten.
  core::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::from_errno(errno, "open", target));
  auto written = read_entry(archive, entry, [&](std::string_view data) {
    return core::write_all(fd.get(), data, target);
  });
  auto closed = fd.close(target);
  if (!written) return written;
  return closed;
}

// The style sheets below `work` may neither import other sheets nor name outside addresses
// or scripts.
Result<void> screen_style_sheets(const std::string& work) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || core::lower_extension(it->path().filename().string()) != ".css")
      continue;
    if (!css_is_allowed(TELVARO_TRY(read_file(it->path().string())))) {
      return fail(fmt::format("external or executable CSS is not allowed: {}",
                              it->path().filename().string()),
                  ErrorKind::invalid);
    }
  }
  if (ec) return fail(Error(ec.message()).wrap("read " + work));
  return {};
}

Result<void> system_rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::from_errno(errno, "rename " + from, to));
  }
  return {};
}

}  // namespace

bool css_is_allowed(std::string_view sheet) {
  // The text as written (a forbidden text inside a comment counts too), with its escapes
  // read, and with its comments also removed.
  const std::string decoded = decode_css_escapes(sheet);
  return !names_forbidden(core::ascii_lower(sheet)) &&
         !names_forbidden(core::ascii_lower(decoded)) &&
         !names_forbidden(core::ascii_lower(decode_css_escapes(without_css_comments(sheet))));
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '-'; });
}

Result<std::string> safe_name(std::string_view name) {
  const std::string slashed = slashes(name);
  const std::string cleaned = core::clean_path(slashed);
  // "C:x" or "C:/x" names a drive on the system that made the package: absolute as well.
  const bool drive =
      slashed.size() >= 2 && slashed[1] == ':' &&
      ((slashed[0] >= 'A' && slashed[0] <= 'Z') || (slashed[0] >= 'a' && slashed[0] <= 'z'));
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with('/') ||
      slashed.starts_with('/') || drive) {
    return fail(fmt::format("unsafe theme path: {}", slashed), ErrorKind::invalid);
  }
  return cleaned;
}

Manager::Manager(std::string root, RenameFn rename)
    : root_(std::move(root)), rename_(rename ? std::move(rename) : RenameFn(system_rename)) {}

Result<std::vector<Manifest>> Manager::list() const {
  std::vector<Manifest> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    // Hidden folders are working folders of installations (no id begins with a dot).
    if (!it->is_directory(type_error) || it->path().filename().string().starts_with('.')) continue;
    auto manifest = read_manifest((it->path() / "theme.json").string());
    if (manifest) out.push_back(std::move(*manifest));
  }
  if (ec) return fail(Error(ec.message()).wrap("open " + root_));
  std::stable_sort(out.begin(), out.end(),
                   [](const Manifest& a, const Manifest& b) { return a.name < b.name; });
  return out;
}

Result<std::string> Manager::asset(std::string_view id, std::string_view name) const {
  auto cleaned = safe_name(name);
  const std::string shown = fmt::format("{}/{}/{}", root_, id, name);
  if (!valid_id(id) || !cleaned) return fail(Error::from_errno(ENOENT, "stat", shown));
  std::string path = fmt::format("{}/{}/{}", root_, id, *cleaned);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat", path));
  return path;
}

Result<Manifest> Manager::install(std::string_view package) const {
  if (package.empty() || package.size() > kMaxPackageSize) {
    return fail("theme ZIP must be between 1 byte and 20 MiB", ErrorKind::invalid);
  }
  const Archive archive = TELVARO_TRY(open_archive(package));
  std::vector<Entry> all = TELVARO_TRY(entries(archive.get()));

  // First pass: every name safe and used once, the manifest read.
  Manifest manifest;
  bool has_css = false;
  std::set<std::string_view> seen;
  for (Entry& e : all) {
    e.cleaned = TELVARO_TRY(safe_name(e.name));
    // Two entries unpacking to one path would let the checks read one and the disk keep the
    // other.
    if (!seen.insert(e.cleaned).second) {
      return fail(fmt::format("duplicate theme path: {}", e.name), ErrorKind::invalid);
    }
    if (e.name == "theme.css") has_css = true;
    if (e.cleaned != "theme.json" || e.folder) continue;
    if (e.size > kMaxManifestSize) return fail("theme.json is too large", ErrorKind::too_large);
    std::string text;
    TELVARO_TRY(read_entry(archive.get(), e, [&](std::string_view data) -> Result<void> {
      text.append(data);
      return {};
    }));
    if (auto decoded = decode_manifest(text, manifest); !decoded) {
      return fail(decoded.error().wrap("invalid theme.json"));
    }
  }
  if (!valid_id(manifest.id) || core::trim_space(manifest.name).empty()) {
    return fail("theme.json requires a valid id and name", ErrorKind::invalid);
  }
  if (!has_css) return fail("theme ZIP requires theme.css", ErrorKind::invalid);

  TELVARO_TRY(core::make_dirs(root_, 0755));
  WorkingFolder work(TELVARO_TRY(make_working_folder(root_)));

  // Second pass: unpack into the working folder.
  std::uint64_t declared = 0;
  for (const Entry& e : all) {
    if (e.folder) continue;
    declared += e.size;
    if (e.size > kMaxUnpackedSize || declared > kMaxUnpackedSize) {
      return fail("unpacked theme exceeds 20 MiB", ErrorKind::too_large);
    }
    if (e.link || (e.cleaned != "theme.json" && !allowed_type(core::lower_extension(e.cleaned)))) {
      return fail(fmt::format("file type not allowed: {}", e.cleaned), ErrorKind::invalid);
    }
    TELVARO_TRY(write_entry(archive.get(), e, work.path()));
  }
  TELVARO_TRY(screen_style_sheets(work.path()));

  // The installed version is moved aside, not deleted, until the new one is in its place, so
  // a failure in between puts it back instead of losing it.
  const std::string target = root_ + "/" + manifest.id;
  const std::lock_guard placing(placing_);
  std::string aside;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    aside = TELVARO_TRY(make_working_folder(root_));
    if (auto moved = rename_(target, aside); !moved) {
      ::rmdir(aside.c_str());
      return fail(moved.error());
    }
  } else if (errno != ENOENT) {
    return fail(Error::from_errno(errno, "stat", target));
  }
  if (auto placed = rename_(work.path(), target); !placed) {
    if (!aside.empty() && !rename_(aside, target)) {
      // Only when another installation of the same id has just put its version in place is
      // the old one not needed any more; otherwise it stays where it is, not lost.
      if (::lstat(target.c_str(), &st) == 0) {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
      }
    }
    return fail(placed.error());
  }
  work.release();
  if (!aside.empty()) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return manifest;
}

}  // namespace telvaro::themes
