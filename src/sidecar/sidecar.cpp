#include "sidecar/sidecar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace telvaro::sidecar {
namespace {

using core::Error;
using core::Result;

constexpr std::array<std::string_view, 4> kExtensions{".srt", ".vtt", ".ass", ".ssa"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kLanguages{{
    {"de", "de"},
    {"deu", "de"},
    {"ger", "de"},
    {"en", "en"},
    {"eng", "en"},
    {"ja", "ja"},
    {"jpn", "ja"},
    {"fr", "fr"},
    {"fra", "fr"},
    {"fre", "fr"},
    {"es", "es"},
    {"spa", "es"},
}};

constexpr std::size_t kMaxLine = 64 * 1024;  // longest SRT line accepted, without its line end
constexpr std::size_t kPiece = 64 * 1024;    // bytes read, and output handed on, at a time
constexpr std::string_view kHeader = "WEBVTT\n\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The language code of the first part of `rest` (split at ".", "_" and "-") that the table
// knows, or "und".
std::string_view language(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t end = std::min(rest.find_first_of("._-", i), rest.size());
    if (end > i) {
      const std::string part = core::ascii_lower(rest.substr(i, end - i));
      for (const auto& [key, code] : kLanguages) {
        if (part == key) return code;
      }
    }
    i = end + 1;
  }
  return "und";
}

// Whether a file stem belongs to the video: the same stem, or the video's stem followed by
// "." or "_" and more ("Film.de", "Film_deu"; not "Film-de" or "Filmabend").
bool belongs_to(std::string_view stem, std::string_view video_stem) {
  if (!stem.starts_with(video_stem)) return false;
  if (stem.size() == video_stem.size()) return true;
  const char next = stem[video_stem.size()];
  return next == '.' || next == '_';
}

// Folders and symbolic links are no subtitle files. A link may point anywhere on the machine,
// so it is skipped like a linked video is by the scanner.
bool is_folder_or_link(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR || entry.d_type == DT_LNK;
  // Some file systems do not report the type while listing.
  struct stat st;
  if (fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Reads up to `size` bytes; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* data, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno, "read", path));
  }
}

Result<void> copy_unchanged(int fd, const std::string& path, const Sink& write) {
  std::string buffer(kPiece, '\0');
  for (;;) {
    const std::size_t n = TELVARO_TRY(read_some(fd, buffer.data(), buffer.size(), path));
    if (n == 0) return {};
    TELVARO_TRY(write(std::string_view(buffer.data(), n)));
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether "dd:dd:dd,ddd" starts at text[i].
bool is_srt_timestamp(std::string_view text, std::size_t i) {
  if (i + 12 > text.size()) return false;
  const char* t = text.data() + i;
  return is_digit(t[0]) && is_digit(t[1]) && t[2] == ':' && is_digit(t[3]) && is_digit(t[4]) &&
         t[5] == ':' && is_digit(t[6]) && is_digit(t[7]) && t[8] == ',' && is_digit(t[9]) &&
         is_digit(t[10]) && is_digit(t[11]);
}

// Appends one SRT line and its line feed to `out`, with the comma of every timestamp
// "hh:mm:ss,mmm" turned into a dot, wherever in the line it stands. Timestamps are found left
// to right without overlapping, as a regular expression replacing all of them would.
void append_line(std::string_view line, std::string& out) {
  const std::size_t base = out.size();
  out.append(line);
  out.push_back('\n');
  std::size_t next = 0;  // where the next timestamp may begin
  for (std::size_t comma = line.find(','); comma != std::string_view::npos;
       comma = line.find(',', comma + 1)) {
    if (comma < 8 || comma - 8 < next) continue;
    if (is_srt_timestamp(line, comma - 8)) {
      out[base + comma] = '.';
      next = comma + 4;
    }
  }
}

Error line_too_long(const std::string& path) {
  return Error(fmt::format("srt {}: line longer than {} bytes", path, kMaxLine),
               core::ErrorKind::too_large);
}

Result<void> convert_srt(int fd, const std::string& path, const Sink& write) {
  std::string out(kHeader);
  // Hands on what is converted; called before every return so that a failure leaves the
  // output complete up to the failing line.
  auto flush = [&]() -> Result<void> {
    if (out.empty()) return {};
    auto written = write(out);
    out.clear();
    return written;
  };
  auto emit = [&](std::string_view line) -> Result<void> {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      TELVARO_TRY(flush());
      return std::unexpected(line_too_long(path));
    }
    append_line(line, out);
    if (out.size() >= kPiece) return flush();
    return {};
  };

  std::string pending;       // bytes read but not yet converted: at most one unfinished line
  std::size_t searched = 0;  // the first bytes of `pending` hold no line feed
  bool at_start = true;
  // Converts every finished line in `pending`, and at the end of the file the rest as well.
  auto convert_pending = [&](bool at_end) -> Result<void> {
    std::size_t begin = 0;
    if (at_start) {
      if (pending.size() < kBom.size() && !at_end) return {};
      // A byte order mark from a Windows editor would land inside the first cue.
      if (std::string_view(pending).starts_with(kBom)) begin = kBom.size();
      at_start = false;
    }
    for (std::size_t lf = pending.find('\n', std::max(begin, searched)); lf != std::string::npos;
         lf = pending.find('\n', begin)) {
      TELVARO_TRY(emit(std::string_view(pending).substr(begin, lf - begin)));
      begin = lf + 1;
    }
    pending.erase(0, begin);
    searched = pending.size();
    if (at_end && !pending.empty()) return emit(pending);
    // One byte more than the limit may be the carriage return before the line feed.
    if (pending.size() > kMaxLine + 1) {
      TELVARO_TRY(flush());
      return std::unexpected(line_too_long(path));
    }
    return {};
  };

  std::string chunk(kPiece, '\0');
  for (;;) {
    auto n = read_some(fd, chunk.data(), chunk.size(), path);
    if (!n) {
      TELVARO_TRY(flush());
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    pending.append(chunk.data(), *n);
    TELVARO_TRY(convert_pending(false));
  }
  TELVARO_TRY(convert_pending(true));
  return flush();
}

}  // namespace

Result<std::vector<Subtitle>> find(std::string_view video_path) {
  const std::size_t slash = video_path.rfind('/');
  std::string folder;
  std::string prefix;  // what the folder adds in front of an entry's name
  if (slash == std::string_view::npos) {
    folder = ".";
  } else {
    folder = std::string(video_path.substr(0, slash == 0 ? 1 : slash));
    prefix = std::string(video_path.substr(0, slash + 1));
  }
  const std::string_view file = video_path.substr(slash + 1);  // npos + 1 == 0
  const std::string_view video_stem = file.substr(0, file.size() - core::extension(file).size());

  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return std::unexpected(Error::from_errno(errno, "open", folder));

  std::vector<Subtitle> found;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(Error::from_errno(errno, "readdirent", folder));
      break;
    }
    const std::string_view name = entry->d_name;
    const std::string_view ext = core::extension(name);
    const std::string format = core::ascii_lower(ext);
    if (std::find(kExtensions.begin(), kExtensions.end(), format) == kExtensions.end()) continue;
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    if (!belongs_to(stem, video_stem) || is_folder_or_link(dir.get(), *entry)) continue;

    Subtitle subtitle;
    subtitle.path = prefix + std::string(name);
    subtitle.name = std::string(name);
    subtitle.language = std::string(language(stem.substr(video_stem.size())));
    subtitle.format = format.substr(1);
    subtitle.playable = subtitle.format == "srt" || subtitle.format == "vtt";
    found.push_back(std::move(subtitle));
  }
  std::sort(found.begin(), found.end(),
            [](const Subtitle& a, const Subtitle& b) { return a.name < b.name; });
  return found;
}

Result<void> write_web_vtt(const Subtitle& subtitle, const Sink& write) {
  // O_NONBLOCK: a named pipe called like a subtitle file would otherwise hold the open until
  // some program writes to it. Regular files read as usual with the flag set. O_NOFOLLOW: a
  // file replaced by a symbolic link since it was listed is not read through the link.
  const core::Fd fd(open(subtitle.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ELOOP) {
      return core::fail(fmt::format("open {}: symbolic link", subtitle.path),
                        core::ErrorKind::not_exist);
    }
    return std::unexpected(Error::from_errno(errno, "open", subtitle.path));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return std::unexpected(Error::from_errno(errno, "stat", subtitle.path));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return core::fail(fmt::format("read {}: not a regular file", subtitle.path));
  }
  const std::string format = core::ascii_lower(subtitle.format);
  if (format == "vtt") return copy_unchanged(fd.get(), subtitle.path, write);
  if (format == "srt") return convert_srt(fd.get(), subtitle.path, write);
  return core::fail(fmt::format("subtitle format {} is not browser-playable", subtitle.format));
}

WebVttOutput web_vtt(const Subtitle& subtitle) {
  WebVttOutput output;
  auto done = write_web_vtt(subtitle, [&](std::string_view piece) -> Result<void> {
    output.vtt.append(piece);
    return {};
  });
  if (!done) output.error = std::move(done).error();
  return output;
}

}  // namespace telvaro::sidecar
