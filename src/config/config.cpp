#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace telvaro::config {
namespace {

using core::Error;
using core::ErrorKind;
using core::Result;
using core::trim_space;

// The longest line the reader accepts, newline excluded, is one byte less than this.
constexpr std::size_t kMaxLine = 64 * 1024;

// A save writes "." + the file's name + this + six random letters or digits beside the file
// (as core::ReplacingFile names its temporaries), then renames it into place.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandom = 6;

// ---- white space and literals ----

bool valid_rune(std::uint32_t r) {
  return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
}

// One character or escape at the start of `s` inside a literal quoted with `quote`, appended to
// `out`; false when it is malformed.
bool unquote_char(std::string_view& s, char quote, std::string& out) {
  const char c = s.front();
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    core::Rune r = core::decode_rune(s);
    core::append_rune(out, r.code);  // an invalid byte becomes U+FFFD
    s.remove_prefix(r.size);
    return true;
  }
  if (c != '\\') {
    out += c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) {
        int d = core::hex_value(s[i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out += static_cast<char>(v);  // a single byte, whatever it is
        return true;
      }
      if (!valid_rune(v)) return false;
      core::append_rune(out, v);
      return true;
    }
    default:
      if (e < '0' || e > '7' || s.size() < 2) return false;
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v << 3 | static_cast<std::uint32_t>(s[i] - '0');
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
  }
}

// The content of `s` when all of it is one quoted literal.
std::optional<std::string> literal(std::string_view s) {
  // This also turns away a lone quote, which would otherwise serve as its own opening and closing
  // quote.
  if (s.size() < 2) return std::nullopt;
  const char quote = s.front();
  if (quote != '"' && quote != '\'' && quote != '`') return std::nullopt;
  if (s.back() != quote) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out += c;  // raw literals drop carriage returns
    }
    return out;
  }
  std::string out;
  while (!body.empty()) {
    if (body.front() == '\n') return std::nullopt;
    if (!unquote_char(body, quote, out)) return std::nullopt;
    // One character is all that single quotes may hold: 'ab' leaves b behind and fails the next
    // check, while '' never enters the loop and fails on the empty result.
    if (quote == '\'') break;
  }
  if (!body.empty()) return std::nullopt;
  if (quote == '\'' && out.empty()) return std::nullopt;
  return out;
}

// Where the quoted text opening at s[i] ends (the index of its closing quote), if it ends.
std::optional<std::size_t> closing_quote(std::string_view s, std::size_t i) {
  const char quote = s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    // Only double quotes know escapes, so the character after a backslash is skipped there: in
    // "a\"b" the quote at index 3 is passed over and index 5 is returned. Between backquotes a
    // backslash is ordinary text.
    if (quote == '"' && s[j] == '\\') {
      ++j;
    } else if (s[j] == quote) {
      return j;
    }
  }
  return std::nullopt;
}

// Quotes count only where the file writer puts them: opening a value or a list entry.
bool opens_value(char before) {
  return before == '=' || before == '[' || before == ',';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Calls `visit(i)` for every character of `s` outside quoted values, in order, until it returns
// false. `before` is taken as the character before the text (see opens_value).
template <class Visit>
void outside_quotes(std::string_view s, char before, Visit&& visit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // In `a = "x#y" # note` the first # is skipped with its quoted value and the second one is
    // visited. A quote in the middle of a bare text, or one that is never closed, is visited like
    // any other character.
    if ((c == '"' || c == '`') && opens_value(before)) {
      if (auto end = closing_quote(s, i)) {
        i = *end;
        before = c;
        continue;
      }
    }
    if (!visit(i)) return;
    // Blanks leave `before` alone, so a quote still opens a value when spaces stand between it and
    // the equals sign or comma.
    if (!is_ascii_space(c)) before = c;
  }
}

// ---- numbers ----

Error int_error(std::string_view text, std::string_view reason) {
  return Error(fmt::format("strconv.ParseInt: parsing {}: {}", core::quote(text), reason),
               ErrorKind::invalid);
}

Result<std::int32_t> parse_int32(std::string_view text) {
  const auto value = core::parse_integer<std::int32_t>(text);
  if (!value) return core::fail(int_error(text, core::describe(value.error())));
  return *value;
}

// true or false, in the spellings the file has always accepted for switches.
Result<bool> parse_bool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return core::fail(
      Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", core::quote(text)),
            ErrorKind::invalid));
}

// ---- reading ----

enum class Kind { text, list, integer, duration, flag, choice };

struct Field {
  std::string_view key;
  Kind kind;
  std::string Config::*text = nullptr;
  std::int32_t Config::*integer = nullptr;
  std::vector<std::string> Config::*list = nullptr;
  core::Nanoseconds Config::*duration = nullptr;
  bool Config::*flag = nullptr;
  // The values a choice may take (Kind::choice, stored in `text`).
  std::array<std::string_view, 2> choices{};
};

constexpr std::array<Field, 26> kFields{{
    {"listen_address", Kind::text, &Config::listen_address},
    {"allowed_hosts", Kind::list, nullptr, nullptr, &Config::allowed_hosts},
    {"database_path", Kind::text, &Config::database_path},
    {"libraries", Kind::list, nullptr, nullptr, &Config::libraries},
    {"thumbnail_dir", Kind::text, &Config::thumbnail_dir},
    {"thumbnail_width", Kind::integer, nullptr, &Config::thumbnail_width},
    {"thumbnail_count", Kind::integer, nullptr, &Config::thumbnail_count},
    {"scan_interval", Kind::duration, nullptr, nullptr, nullptr, &Config::scan_interval},
    {"scan_workers", Kind::integer, nullptr, &Config::scan_workers},
    {"watch_libraries", Kind::flag, nullptr, nullptr, nullptr, nullptr, &Config::watch_libraries},
    {"ffmpeg_path", Kind::text, &Config::ffmpeg_path},
    {"ffprobe_path", Kind::text, &Config::ffprobe_path},
    {"probe_timeout", Kind::duration, nullptr, nullptr, nullptr, &Config::probe_timeout},
    {"thumbnail_timeout", Kind::duration, nullptr, nullptr, nullptr, &Config::thumbnail_timeout},
    {"media_tools",
     Kind::choice,
     &Config::media_tools,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     {kMediaHelper, kMediaPrograms}},
    {"language", Kind::text, &Config::language},
    {"active_theme", Kind::text, &Config::active_theme},
    {"preferred_audio_language", Kind::text, &Config::preferred_audio_language},
    {"preferred_subtitle_language", Kind::text, &Config::preferred_subtitle_language},
    {"convert_video", Kind::flag, nullptr, nullptr, nullptr, nullptr, &Config::convert_video},
    {"max_conversions", Kind::integer, nullptr, &Config::max_conversions},
    {"conversion_dir", Kind::text, &Config::conversion_dir},
    {"conversion_cache_size", Kind::integer, nullptr, &Config::conversion_cache_size},
    {"conversion_idle", Kind::duration, nullptr, nullptr, nullptr, &Config::conversion_idle},
    {"seek_previews", Kind::flag, nullptr, nullptr, nullptr, nullptr, &Config::seek_previews},
    {"seek_preview_width", Kind::integer, nullptr, &Config::seek_preview_width},
}};

Result<void> apply_line(std::string_view raw, Config& cfg) {
  std::string_view line = trim_space(detail::cut_comment(raw));
  if (line.empty() || line.front() == '[') return {};
  auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    return core::fail(fmt::format("invalid config line: {}", line), ErrorKind::invalid);
  }
  std::string_view key = trim_space(line.substr(0, eq));
  std::string_view value = trim_space(line.substr(eq + 1));
  for (const auto& field : kFields) {
    if (field.key != key) continue;
    switch (field.kind) {
      case Kind::text:
        cfg.*field.text = detail::unquote(value);
        break;
      case Kind::list:
        cfg.*field.list = detail::parse_array(value);
        break;
      case Kind::integer: {
        auto n = parse_int32(value);
        if (!n) return core::fail(n.error().wrap(fmt::format("config {}", key)));
        cfg.*field.integer = *n;
        break;
      }
      case Kind::flag: {
        auto b = parse_bool(detail::unquote(value));
        if (!b) return core::fail(b.error().wrap(fmt::format("config {}", key)));
        cfg.*field.flag = *b;
        break;
      }
      case Kind::choice: {
        std::string chosen = detail::unquote(value);
        if (std::find(field.choices.begin(), field.choices.end(), chosen) == field.choices.end()) {
          return core::fail(
              fmt::format("config {}: {} is not {} or {}", key, core::quote(chosen),
                          core::quote(field.choices[0]), core::quote(field.choices[1])),
              ErrorKind::invalid);
        }
        cfg.*field.text = std::move(chosen);
        break;
      }
      case Kind::duration: {
        auto d = core::parse_duration(detail::unquote(value));
        if (!d) return core::fail(d.error().wrap(fmt::format("config {}", key)));
        cfg.*field.duration = *d;
        break;
      }
    }
    break;
  }
  return {};
}

// The old way of saving, for a folder where no new file can be made but the file itself is
// writable: truncate and write in place.
Result<void> write_in_place(const std::string& path, std::string_view text) {
  // The mode, reduced by the umask, matters only if the file is created here; an existing file
  // keeps its own. A failure after this point leaves the file empty or cut short.
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return core::fail(Error::from_errno(errno, "open", path));
  TELVARO_TRY(core::write_all(fd.get(), text, path));
  return fd.close(path);
}

}  // namespace

namespace detail {

// Text that is not a complete literal is no error: it comes back trimmed, so bare words and texts
// with a broken escape are kept as written.
std::string unquote(std::string_view text) {
  std::string_view s = trim_space(text);
  if (auto content = literal(s)) return *std::move(content);
  return std::string(s);
}

std::string_view cut_comment(std::string_view line) {
  std::size_t end = line.size();
  // The 0 stands for no character before the line, so a quote at its very start opens nothing.
  outside_quotes(line, 0, [&](std::size_t i) {
    if (line[i] != '#') return true;
    end = i;
    return false;
  });
  return line.substr(0, end);
}

std::vector<std::string> parse_array(std::string_view text) {
  const std::string_view s = core::trim(trim_space(text), "[]");
  std::vector<std::string> out;
  if (s.empty()) return out;
  // Filters on the unquoted value, so both a trailing comma and an explicit "" add nothing to the
  // list.
  auto add = [&out](std::string_view piece) {
    std::string value = unquote(piece);
    if (!value.empty()) out.push_back(std::move(value));
  };
  std::size_t start = 0;
  // For `["a,b", c]` the comma inside the quotes is never visited, which gives the entries a,b and
  // c.
  outside_quotes(s, ',', [&](std::size_t i) {  // the start of the text opens an entry
    if (s[i] == ',') {
      add(s.substr(start, i - start));
      start = i + 1;
    }
    return true;
  });
  // No comma follows the last entry, so it is added after the walk.
  add(s.substr(start));
  return out;
}

}  // namespace detail

namespace {

// Reads the open file `fd` (named `path`) line by line into `cfg`.
Result<void> read_into(int fd, const std::string& path, Config& cfg) {
  std::string line;
  std::array<char, 16 * 1024> buf;
  auto finish_line = [&]() -> Result<void> {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    TELVARO_TRY(apply_line(l, cfg));
    line.clear();
    return {};
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(Error::from_errno(errno, "read", path));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      line.append(part);
      if (line.size() >= kMaxLine) {
        return core::fail("bufio.Scanner: token too long", ErrorKind::too_large);
      }
      if (nl == std::string_view::npos) break;
      TELVARO_TRY(finish_line());
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) TELVARO_TRY(finish_line());
  return {};
}

// What a first start begins with: the file at `defaults` when it exists, else the built-in
// values. A failure names the defaults file, so it is not taken for one of the configuration.
Result<Config> first_start(const std::string& defaults) {
  Config cfg;
  if (defaults.empty()) return cfg;
  core::Fd fd(::open(defaults.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return cfg;
    return core::fail(Error::from_errno(errno, "open", defaults));
  }
  if (auto read = read_into(fd.get(), defaults, cfg); !read) {
    return core::fail(read.error().wrap(defaults));
  }
  return cfg;
}

}  // namespace

Result<Config> load(const std::string& path, const std::string& defaults) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) {
      Config cfg = TELVARO_TRY(first_start(defaults));
      TELVARO_TRY(save(path, cfg));
      return cfg;
    }
    return core::fail(Error::from_errno(err, "open", path));
  }
  Config cfg;
  // What a file without the key has always meant; only a first start leaves it to the browser.
  cfg.language = "de";
  TELVARO_TRY(read_into(fd.get(), path, cfg));
  return cfg;
}

std::string format(const Config& c) {
  std::string out = "# Telvaro\n";
  auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    core::append_quoted(out, value);
    out += '\n';
  };
  auto number = [&out](std::string_view key, std::int64_t value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  auto list = [&out](std::string_view key, const std::vector<std::string>& values) {
    out += key;
    out += " = [";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      core::append_quoted(out, values[i]);
    }
    out += "]\n";
  };
  text("listen_address", c.listen_address);
  list("allowed_hosts", c.allowed_hosts);
  text("database_path", c.database_path);
  list("libraries", c.libraries);
  text("thumbnail_dir", c.thumbnail_dir);
  number("thumbnail_width", c.thumbnail_width);
  number("thumbnail_count", c.thumbnail_count);
  text("scan_interval", core::format_duration(c.scan_interval));
  number("scan_workers", c.scan_workers);
  out += fmt::format("watch_libraries = {}\n", c.watch_libraries);
  text("ffmpeg_path", c.ffmpeg_path);
  text("ffprobe_path", c.ffprobe_path);
  text("probe_timeout", core::format_duration(c.probe_timeout));
  text("thumbnail_timeout", core::format_duration(c.thumbnail_timeout));
  text("media_tools", c.media_tools);
  text("language", c.language);
  text("active_theme", c.active_theme);
  text("preferred_audio_language", c.preferred_audio_language);
  text("preferred_subtitle_language", c.preferred_subtitle_language);
  out += fmt::format("convert_video = {}\n", c.convert_video);
  number("max_conversions", c.max_conversions);
  text("conversion_dir", c.conversion_dir);
  number("conversion_cache_size", c.conversion_cache_size);
  text("conversion_idle", core::format_duration(c.conversion_idle));
  out += fmt::format("seek_previews = {}\n", c.seek_previews);
  number("seek_preview_width", c.seek_preview_width);
  return out;
}

Result<void> save(const std::string& path, const Config& config) {
  namespace fs = std::filesystem;
  if (path.empty()) return core::fail(Error::from_errno(ENOENT, "open", path));
  const std::string folder = fs::path(path).parent_path().string();
  if (!folder.empty() && folder != ".") TELVARO_TRY(core::make_dirs(folder, 0755));
  const std::string text = format(config);

  // Write a new file beside the old one and rename it into place, so a crash or a full disk
  // never leaves half a configuration behind. A link is followed: its target is replaced.
  std::string target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;  // keep the owner's choice

  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "." + std::string.
  std::string prefix(".");
  prefix += fs::path(target).filename().string();
  prefix += kTempMark;
  auto file = core::ReplacingFile::create(target, 0600, prefix);
  if (!file) {
    if (file.error().is(ErrorKind::permission)) return write_in_place(target, text);
    return core::fail(file.error());
  }
  TELVARO_TRY(file->set_mode(mode));
  TELVARO_TRY(file->write(text));
  return file->commit();
}

namespace {

// Whether `name` is what a save of the file `file_name` writes first: "." + file_name + ".tmp-"
// + six ASCII letters or digits.
bool is_save_temporary(std::string_view name, std::string_view file_name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kTempMark)) return false;
  name.remove_prefix(kTempMark.size());
  return name.size() == kTempRandom && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Removes the save temporaries of the file `target` in its folder; adds their paths to
// `removed`.
void remove_save_temporaries(const std::filesystem::path& target,
                             std::vector<std::string>& removed) {
  namespace fs = std::filesystem;
  const std::string file_name = target.filename().string();
  if (file_name.empty()) return;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A link or a folder of that name is not what a save made; only plain files go.
    if (!is_save_temporary(name, file_name) || !it->is_regular_file(ec) || it->is_symlink(ec)) {
      continue;
    }
    const std::string path = (folder / name).string();
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
}

}  // namespace

std::vector<std::string> remove_unfinished_saves(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  if (path.empty()) return removed;
  remove_save_temporaries(fs::path(path), removed);
  // A save through a link writes beside the link's target.
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) remove_save_temporaries(resolved, removed);
  }
  return removed;
}

}  // namespace telvaro::config
