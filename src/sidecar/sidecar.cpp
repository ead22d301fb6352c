#include "sidecar/sidecar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

constexpr std::size_t kPiece = 64 * 1024;  // bytes read, and output handed on, at a time
constexpr std::string_view kHeader = "WEBVTT\n\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string_view language_code(std::string_view tag) {
  const std::string lower = core::ascii_lower(tag);
  for (const auto& [key, code] : kLanguages) {
    if (lower == key) return code;
  }
  return {};
}

namespace {

// The language code of the first part of `rest` (split at ".", "_" and "-") that the table
// knows, or "und".
std::string_view language(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t end = std::min(rest.find_first_of("._-", i), rest.size());
    if (end > i) {
      if (auto code = language_code(rest.substr(i, end - i)); !code.empty()) return code;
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
bool is_folder_or_link(const core::Dir& dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR || entry.d_type == DT_LNK;
  // Some file systems do not report the type while listing.
  struct stat st;
  if (fstatat(dir.fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

// Reads up to `size` bytes; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* data, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno, "read", path));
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

// Appends one SRT line, or a part of a long one, to `out`, with the comma of every timestamp
// "hh:mm:ss,mmm" turned into a dot, wherever in the line it stands. Timestamps are found left
// to right without overlapping, as a regular expression replacing all of them would; a long
// line's parts are cut where no timestamp is.
void append_srt(std::string_view line, std::string& out) {
  const std::size_t base = out.size();
  out.append(line);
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
  return Error(fmt::format("subtitle {}: line longer than {} bytes", path, kMaxLine),
               core::ErrorKind::too_large);
}

// Windows-1252 for the bytes 0x80 to 0x9F; the five bytes it leaves unassigned stand for the
// control characters of the same number, as browsers read them. Every other byte is the
// code point of its value.
constexpr std::array<std::uint16_t, 32> kWindows1252{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_windows1252(std::string_view text, std::string& out) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    core::append_rune(out, b >= 0x80 && b <= 0x9F ? kWindows1252[b - 0x80] : b);
  }
}

enum class Encoding { bytes, utf16le, utf16be };

// The encoding of the lines of a file that are not valid UTF-8.
enum class Legacy { windows1252, shift_jis };

// What the head of a file tells about its encoding.
struct Detected {
  Encoding encoding = Encoding::bytes;
  std::size_t skip = 0;  // the byte order mark, which is not part of the text
  Legacy legacy = Legacy::windows1252;
};

constexpr std::size_t kSniffBytes = 1024 * 1024;  // read to tell Shift-JIS from Windows-1252

// UTF-16 without a byte order mark, told by its NUL bytes: text that is mostly ASCII (the
// timings of every cue are) has a NUL in the high byte of nearly every unit, and 8-bit text
// has none at all.
std::optional<Encoding> utf16_by_nuls(std::string_view head) {
  std::size_t even = 0, odd = 0;
  const std::size_t units = head.size() / 2;
  for (std::size_t i = 0; i + 1 < head.size(); i += 2) {
    even += head[i] == '\0';
    odd += head[i + 1] == '\0';
  }
  if (units == 0) return std::nullopt;
  if (odd * 10 >= units && even * 4 <= odd) return Encoding::utf16le;
  if (even * 10 >= units && odd * 4 <= even) return Encoding::utf16be;
  return std::nullopt;
}

// Counts what the bytes outside valid UTF-8 make as Shift-JIS (Windows code page 932), piece
// by piece: a lead byte and a trail byte form one double-byte character; 0xA1 to 0xDF are
// half-width katakana; other bytes above 0x7F are invalid.
class ShiftJisScore {
 public:
  void add(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (lead_ != 0) {
        if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
          ++pairs_;
          // Punctuation, hiragana and katakana: most of any Japanese text.
          if (lead_ <= 0x83) ++kana_;
          lead_ = 0;
          continue;
        }
        ++invalid_;
        lead_ = 0;
      }
      if (b < 0x80) continue;
      if (const std::size_t n = core::decode_rune(bytes.substr(i)).size; n > 1) {
        i += n - 1;  // a UTF-8 character: lines of UTF-8 stay UTF-8 in any file
        continue;
      }
      if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
        lead_ = b;
      } else if (b >= 0xA1 && b <= 0xDF) {
        ++half_width_;
      } else {
        ++invalid_;
      }
    }
  }

  // Whether the bytes read fit Shift-JIS well: double-byte characters, a fifth of them or more
  // kana or Japanese punctuation, no more half-width katakana than that, and hardly anything
  // invalid. Windows-1252 text fails: its accented letters stand before spaces and
  // punctuation, which are no trail bytes, and as lead bytes they are never kana.
  bool fits() const {
    return pairs_ > 0 && kana_ * 5 >= pairs_ && half_width_ <= kana_ && invalid_ * 100 <= pairs_;
  }

 private:
  unsigned char lead_ = 0;
  std::size_t pairs_ = 0, kana_ = 0, half_width_ = 0, invalid_ = 0;
};

// Tells the encoding from the head of the file (read with pread: the file offset stays): a
// byte order mark (UTF-8, UTF-16 little or big endian), UTF-16 without one by its NUL bytes,
// and otherwise, for the lines that are not UTF-8, Shift-JIS when the first megabyte fits it
// well, else Windows-1252.
Result<Detected> detect_encoding(int fd, const std::string& path) {
  Detected detected;
  std::string chunk(kPiece, '\0');
  ShiftJisScore score;
  for (std::size_t offset = 0; offset < kSniffBytes;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno, "read", path));
    }
    if (n == 0) break;
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
    if (offset == 0) {
      if (bytes.starts_with(kBom)) {
        detected.skip = kBom.size();
      } else if (bytes.starts_with("\xFF\xFE")) {
        return Detected{Encoding::utf16le, 2};
      } else if (bytes.starts_with("\xFE\xFF")) {
        return Detected{Encoding::utf16be, 2};
      } else if (auto utf16 = utf16_by_nuls(bytes)) {
        return Detected{*utf16, 0};
      }
    }
    score.add(bytes);
    offset += bytes.size();
  }
  if (score.fits()) detected.legacy = Legacy::shift_jis;
  return detected;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Shift-JIS (code page 932) as UTF-8, by the C library's converter; a byte it cannot read
// becomes U+FFFD.
void append_shift_jis(std::string_view text, void* cd, std::string& out) {
  iconv(static_cast<iconv_t>(cd), nullptr, nullptr, nullptr, nullptr);
  char buffer[1024];
  auto* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t done = iconv(static_cast<iconv_t>(cd), &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      core::append_rune(out,
                        core::kReplacementChar);  // EILSEQ, or EINVAL for a lead byte at the end
      ++in;
      --in_left;
    }
  }
}

// Whether a long line may be cut after this byte: an ASCII byte (never inside a UTF-8 or
// Shift-JIS character) that is no part of a timestamp.
bool may_cut_after(char c) {
  return static_cast<unsigned char>(c) < 0x80 && !is_digit(c) && c != ':' && c != ',';
}

// A line, or a part of a line too long to be held whole: such a line is handed out in parts
// of up to 64 KiB, each cut where no character and no timestamp is split.
struct Piece {
  std::string_view text;
  bool ends_line = true;  // false: the line goes on in the next piece
};

// The lines of a subtitle file as UTF-8, without their line ends, read 64 KiB at a time. A line
// ends at a line feed, a carriage return and line feed, or a carriage return alone.
class LineSource {
 public:
  LineSource(core::Fd fd, std::string path, const Detected& detected)
      : fd_(std::move(fd)), path_(std::move(path)), detected_(detected) {}

  // The next line or part of a long line, or nothing at the end of the file. The view is valid
  // until the next call.
  Result<std::optional<Piece>> next_piece() {
    if (!started_) TELVARO_TRY(start());
    for (;;) {
      std::size_t end = text_.find_first_of("\r\n", std::max(begin_, searched_));
      // A carriage return at the end of what is read may be the first half of CR LF.
      const bool undecided =
          end != std::string::npos && text_[end] == '\r' && end + 1 == text_.size() && !at_end_;
      if (undecided) end = std::string::npos;
      const std::size_t length = (end == std::string::npos ? text_.size() : end) - begin_;
      if (length > kMaxLine) return finish(long_line_part(), false);
      if (end != std::string::npos) {
        const std::string_view line = std::string_view(text_).substr(begin_, length);
        begin_ = end + 1;
        if (text_[end] == '\r' && begin_ < text_.size() && text_[begin_] == '\n') ++begin_;
        searched_ = begin_;
        return finish(line, true);
      }
      searched_ = undecided ? text_.size() - 1 : text_.size();
      if (at_end_) {
        if (begin_ == text_.size()) return std::nullopt;
        const std::string_view line = std::string_view(text_).substr(begin_);
        begin_ = text_.size();
        return finish(line, true);
      }
      text_.erase(0, begin_);
      searched_ -= begin_;
      begin_ = 0;
      TELVARO_TRY(fill());
    }
  }

  // The next whole line, or nothing at the end of the file; a line longer than 64 KiB fails.
  Result<std::optional<std::string_view>> next_line() {
    const auto piece = TELVARO_TRY(next_piece());
    if (!piece) return std::nullopt;
    if (!piece->ends_line) return std::unexpected(line_too_long(path_));
    return piece->text;
  }

 private:
  // The first part of the long line at begin_ (which holds more than 64 KiB): up to 64 KiB,
  // cut after the last byte where that splits nothing; without such a byte, at 64 KiB or just
  // before, where no UTF-8 character is split.
  std::string_view long_line_part() {
    const std::string_view rest = std::string_view(text_).substr(begin_, kMaxLine);
    std::size_t cut = 0;
    for (std::size_t i = rest.size(); i > 0 && cut == 0; --i) {
      if (may_cut_after(rest[i - 1])) cut = i;
    }
    if (cut == 0) {
      cut = rest.size();
      const auto continues = [&](std::size_t i) {
        return (static_cast<unsigned char>(text_[begin_ + i]) & 0xC0) == 0x80;
      };
      for (int back = 0; back < 3 && cut > 1 && continues(cut); ++back) --cut;
    }
    begin_ += cut;
    searched_ = begin_;
    return rest.substr(0, cut);
  }

  Result<std::size_t> read_chunk() {
    chunk_.resize(kPiece);
    const std::size_t n = TELVARO_TRY(read_some(fd_.get(), chunk_.data(), chunk_.size(), path_));
    chunk_.resize(n);
    if (n == 0) at_end_ = true;
    return n;
  }

  Result<void> start() {
    started_ = true;
    if (detected_.legacy == Legacy::shift_jis) {
      void* cd = iconv_open("UTF-8", "CP932");
      if (cd != reinterpret_cast<void*>(-1)) shift_jis_.reset(cd);
    }
    std::string head;
    while (head.size() < detected_.skip && !at_end_) {
      TELVARO_TRY(read_chunk());
      head += chunk_;
    }
    take(std::string_view(head).substr(std::min(detected_.skip, head.size())));
    return {};
  }

  Result<void> fill() {
    TELVARO_TRY(read_chunk());
    take(chunk_);
    return {};
  }

  // Adds bytes read to the text, decoding UTF-16; at the end of the file, also what is left.
  void take(std::string_view bytes) {
    if (detected_.encoding == Encoding::bytes) {
      text_.append(bytes);
      return;
    }
    raw_.append(bytes);
    std::size_t i = 0;
    for (; i + 2 <= raw_.size(); i += 2) {
      const auto b0 = static_cast<unsigned char>(raw_[i]);
      const auto b1 = static_cast<unsigned char>(raw_[i + 1]);
      const std::uint32_t unit =
          detected_.encoding == Encoding::utf16le ? (b1 << 8) | b0 : (b0 << 8) | b1;
      if (high_surrogate_ != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          core::append_rune(text_, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
          high_surrogate_ = 0;
          continue;
        }
        core::append_rune(text_, core::kReplacementChar);  // a high surrogate without its pair
        high_surrogate_ = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_surrogate_ = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        core::append_rune(text_, core::kReplacementChar);
      } else {
        core::append_rune(text_, unit);
      }
    }
    raw_.erase(0, i);
    if (at_end_ && (high_surrogate_ != 0 || !raw_.empty())) {
      core::append_rune(text_, core::kReplacementChar);  // a cut-off pair or an odd last byte
      high_surrogate_ = 0;
      raw_.clear();
    }
  }

  // Makes the line UTF-8: a line of 8-bit text that is not valid UTF-8 is read in the file's
  // legacy encoding.
  Result<std::optional<Piece>> finish(std::string_view line, bool ends_line) {
    if (detected_.encoding != Encoding::bytes || core::is_utf8(line)) return Piece{line, ends_line};
    converted_.clear();
    if (shift_jis_) {
      append_shift_jis(line, shift_jis_.get(), converted_);
    } else {
      append_windows1252(line, converted_);
    }
    return Piece{converted_, ends_line};
  }

  core::Fd fd_;
  std::string path_;
  Detected detected_;
  std::unique_ptr<void, IconvCloser> shift_jis_;  // the converter, for a Shift-JIS file
  bool started_ = false;
  bool at_end_ = false;
  std::string chunk_;
  std::string raw_;                   // UTF-16 bytes not yet decoded: at most one
  std::uint32_t high_surrogate_ = 0;  // the first half of a pair whose second is not read yet
  std::string text_;                  // decoded text; from begin_ on not yet handed out
  std::size_t begin_ = 0;
  std::size_t searched_ = 0;  // text_ up to here holds no line end
  std::string converted_;     // the last line read in the legacy encoding
};

// Whether the whole file is valid UTF-8, read a piece at a time.
Result<bool> file_is_utf8(int fd, const std::string& path) {
  std::string buffer;
  std::string chunk(kPiece, '\0');
  for (;;) {
    const std::size_t n = TELVARO_TRY(read_some(fd, chunk.data(), chunk.size(), path));
    if (n == 0) return buffer.empty();  // a sequence cut off by the end is invalid
    buffer.append(chunk.data(), n);
    const std::size_t valid = core::valid_utf8_length(buffer);
    // Fewer bytes than a character takes may be one the next piece completes.
    if (buffer.size() - valid >= 4) return false;
    buffer.erase(0, valid);
  }
}

// One cue of a converted ASS/SSA file.
struct Cue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;  // WebVTT cue text: one or more lines, none empty, no line end at the end
};

// "H:MM:SS.cc" in milliseconds: hours of any number of digits, minutes and seconds of one or
// two, and a fraction of a second of any number of digits (".5" is half a second, ".05" five
// hundredths); the fraction may be missing. Nothing when the text is no such time.
std::optional<std::int64_t> ass_time(std::string_view text) {
  text = core::trim_space(text);
  std::int64_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t begin = i;
    while (i < text.size() && is_digit(text[i]) && i - begin < 9) {
      parts[part] = parts[part] * 10 + (text[i] - '0');
      ++i;
    }
    if (i == begin || (part > 0 && i - begin > 2)) return std::nullopt;
    if (part < 2) {
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
    }
  }
  if (parts[1] > 59 || parts[2] > 59) return std::nullopt;
  std::int64_t ms = 0;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    ++i;
    if (i == text.size()) return std::nullopt;
    std::int64_t scale = 100;
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return std::nullopt;
      ms += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000 + ms;
}

void append_vtt_time(std::int64_t ms, std::string& out) {
  out += fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// The text field of a Dialogue line as WebVTT cue text: override blocks ("{\b1}") removed,
// and with them the shapes drawn between "{\p1}" and "{\p0}"; "\N" and "\n" break the line,
// "\h" is a space; the characters WebVTT reads as markup are escaped. Lines left empty are
// dropped, so the cue does not end early.
std::string ass_text(std::string_view text, bool& drawing) {
  std::string out;
  std::string line;
  auto end_line = [&] {
    const std::string_view trimmed = core::trim(line, " ");
    if (!trimmed.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(trimmed);
    }
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      const std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view block = text.substr(i + 1, close - i - 1);
        // "\p" with a number sets the drawing scale; 0 ends drawing. ("\pos" and "\pbo" are
        // other tags.)
        for (std::size_t p = block.find("\\p"); p != std::string_view::npos;
             p = block.find("\\p", p + 2)) {
          std::size_t d = p + 2;
          if (d >= block.size() || !is_digit(block[d])) continue;
          bool zero = true;
          for (; d < block.size() && is_digit(block[d]); ++d) zero = zero && block[d] == '0';
          drawing = !zero;
        }
        i = close;
        continue;
      }
    }
    if (drawing) continue;
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'N' || next == 'n') {
        end_line();
        ++i;
        continue;
      }
      if (next == 'h') {
        line.push_back(' ');
        ++i;
        continue;
      }
    }
    switch (c) {
      case '&':
        line += "&amp;";
        break;
      case '<':
        line += "&lt;";
        break;
      case '>':
        line += "&gt;";
        break;
      default:
        line.push_back(c);
    }
  }
  end_line();
  return out;
}

// The Dialogue lines of the [Events] section as cues in time order (lines starting at the
// same time keep their order). The fields are found by the section's Format line, in any
// order; without one, the usual order of both formats applies (Start second, End third, Text
// last). Comment lines, lines whose times cannot be read and lines left without text are
// skipped. A file without [Events] has no cues.
Result<std::vector<Cue>> read_ass(LineSource& lines) {
  std::vector<Cue> cues;
  bool in_events = false;
  std::size_t fields = 10;
  std::size_t start_field = 1;
  std::size_t end_field = 2;
  std::size_t text_field = 9;
  for (;;) {
    const auto line = TELVARO_TRY(lines.next_line());
    if (!line) break;
    const std::string_view trimmed = core::trim_space(*line);
    if (trimmed.starts_with('[')) {
      in_events = core::ascii_lower(trimmed) == "[events]";
      continue;
    }
    if (!in_events) continue;
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = core::ascii_lower(core::trim_space(trimmed.substr(0, colon)));
    const std::string_view value = trimmed.substr(colon + 1);
    if (key == "format") {
      std::vector<std::string> names;
      for (std::size_t i = 0; i <= value.size();) {
        const std::size_t comma = std::min(value.find(',', i), value.size());
        names.push_back(core::ascii_lower(core::trim_space(value.substr(i, comma - i))));
        i = comma + 1;
      }
      const auto index = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin());
      };
      fields = names.size();
      start_field = index("start");
      end_field = index("end");
      text_field = index("text");
      continue;
    }
    if (key != "dialogue" || start_field >= fields || end_field >= fields || text_field >= fields) {
      continue;
    }
    // Split into the Format's number of fields. The text may hold commas: the fields before
    // it are taken from the front, those after it (none, in the usual order) from the back.
    std::vector<std::string_view> values(fields);
    std::string_view rest = value;
    bool complete = true;
    for (std::size_t f = 0; f < text_field && complete; ++f) {
      const std::size_t comma = rest.find(',');
      complete = comma != std::string_view::npos;
      if (complete) {
        values[f] = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
      }
    }
    for (std::size_t f = fields - 1; f > text_field && complete; --f) {
      const std::size_t comma = rest.rfind(',');
      complete = comma != std::string_view::npos;
      if (complete) {
        values[f] = rest.substr(comma + 1);
        rest.remove_suffix(rest.size() - comma);
      }
    }
    if (!complete) continue;
    values[text_field] = rest;
    const auto start = ass_time(values[start_field]);
    const auto end = ass_time(values[end_field]);
    if (!start || !end || *end <= *start) continue;
    bool drawing = false;
    std::string cue_text = ass_text(values[text_field], drawing);
    if (cue_text.empty()) continue;
    cues.push_back(Cue{*start, *end, std::move(cue_text)});
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
  return cues;
}

Result<void> rewind(int fd, const std::string& path) {
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::from_errno(errno, "seek", path));
  return {};
}

}  // namespace

struct WebVttReader::State {
  enum class Mode { copy, srt, text, ass };
  Mode mode = Mode::copy;
  core::Fd fd;  // read directly in copy mode
  std::string path;
  std::optional<LineSource> lines;
  std::vector<Cue> cues;  // an ASS/SSA file's, read whole when it is opened
  std::size_t next_cue = 0;
  std::string out;
  bool header_written = false;
  bool done = false;
  std::optional<Error> pending_error;  // reported once the output before it is handed out
};

WebVttReader::WebVttReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebVttReader::WebVttReader(WebVttReader&&) noexcept = default;
WebVttReader& WebVttReader::operator=(WebVttReader&&) noexcept = default;
WebVttReader::~WebVttReader() = default;

Result<WebVttReader> WebVttReader::open(const Subtitle& subtitle) {
  // O_NONBLOCK: a named pipe called like a subtitle file would otherwise hold the open until
  // some program writes to it. Regular files read as usual with the flag set. O_NOFOLLOW: a
  // file replaced by a symbolic link since it was listed is not read through the link.
  core::Fd fd(::open(subtitle.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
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
    // Not a subtitle file at all, like a link in the file's place.
    return core::fail(fmt::format("read {}: not a regular file", subtitle.path),
                      core::ErrorKind::not_exist);
  }
  auto state = std::make_unique<State>();
  state->path = subtitle.path;
  const std::string format = core::ascii_lower(subtitle.format);
  const Detected detected = TELVARO_TRY(detect_encoding(fd.get(), subtitle.path));
  if (format == "vtt") {
    // UTF-16 without a byte order mark is valid UTF-8 too, NUL bytes and all.
    bool utf8 = false;
    if (detected.encoding == Encoding::bytes) {
      utf8 = TELVARO_TRY(file_is_utf8(fd.get(), subtitle.path));
      TELVARO_TRY(rewind(fd.get(), subtitle.path));
    }
    state->mode = utf8 ? State::Mode::copy : State::Mode::text;
  } else if (format == "srt") {
    state->mode = State::Mode::srt;
  } else if (format == "ass" || format == "ssa") {
    state->mode = State::Mode::ass;
  } else {
    return core::fail(fmt::format("subtitle format {} is not browser-playable", subtitle.format));
  }
  if (state->mode == State::Mode::copy) {
    state->fd = std::move(fd);
  } else {
    state->lines.emplace(std::move(fd), subtitle.path, detected);
  }
  if (state->mode == State::Mode::ass) {
    // Cues are sorted by time, which needs them all; the file's lines are not kept.
    state->cues = TELVARO_TRY(read_ass(*state->lines));
    state->lines.reset();
  }
  return WebVttReader(std::move(state));
}

bool WebVttReader::unchanged() const {
  return state_->mode == State::Mode::copy;
}

Result<std::string_view> WebVttReader::next() {
  State& s = *state_;
  s.out.clear();
  if (s.pending_error) {
    Error error = std::move(*s.pending_error);
    s.pending_error.reset();
    s.done = true;
    return std::unexpected(std::move(error));
  }
  if (s.done) return std::string_view();
  if (s.mode == State::Mode::copy) {
    s.out.resize(kPiece);
    const std::size_t n = TELVARO_TRY(read_some(s.fd.get(), s.out.data(), s.out.size(), s.path));
    s.out.resize(n);
    if (n == 0) s.done = true;
    return std::string_view(s.out);
  }
  if (s.mode != State::Mode::text && !s.header_written) s.out = kHeader;
  s.header_written = true;
  if (s.mode == State::Mode::ass) {
    for (; s.next_cue < s.cues.size() && s.out.size() < kPiece; ++s.next_cue) {
      const Cue& cue = s.cues[s.next_cue];
      append_vtt_time(cue.start_ms, s.out);
      s.out += " --> ";
      append_vtt_time(cue.end_ms, s.out);
      s.out.push_back('\n');
      s.out += cue.text;
      s.out += "\n\n";
    }
    if (s.out.empty()) s.done = true;
    return std::string_view(s.out);
  }
  while (s.out.size() < kPiece) {
    auto piece = s.lines->next_piece();
    if (!piece) {
      if (s.out.empty()) {
        s.done = true;
        return std::unexpected(std::move(piece).error());
      }
      s.pending_error = std::move(piece).error();
      break;
    }
    if (!*piece) {
      s.done = true;
      break;
    }
    if (s.mode == State::Mode::srt) {
      append_srt((*piece)->text, s.out);
    } else {
      s.out.append((*piece)->text);
    }
    if ((*piece)->ends_line) s.out.push_back('\n');
  }
  return std::string_view(s.out);
}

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

  auto dir = TELVARO_TRY(core::Dir::open(folder));

  std::vector<Subtitle> found;
  for (;;) {
    const dirent* entry = TELVARO_TRY(dir.next());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    const std::string_view ext = core::extension(name);
    const std::string format = core::ascii_lower(ext);
    if (std::find(kExtensions.begin(), kExtensions.end(), format) == kExtensions.end()) continue;
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    if (!belongs_to(stem, video_stem) || is_folder_or_link(dir, *entry)) continue;

    Subtitle subtitle;
    subtitle.path = prefix + std::string(name);
    subtitle.name = std::string(name);
    subtitle.language = std::string(language(stem.substr(video_stem.size())));
    subtitle.format = format.substr(1);
    subtitle.playable = true;  // every subtitle format found converts to WebVTT
    found.push_back(std::move(subtitle));
  }
  std::sort(found.begin(), found.end(),
            [](const Subtitle& a, const Subtitle& b) { return a.name < b.name; });
  return found;
}

Result<void> write_web_vtt(const Subtitle& subtitle, const Sink& write) {
  auto reader = TELVARO_TRY(WebVttReader::open(subtitle));
  for (;;) {
    const std::string_view piece = TELVARO_TRY(reader.next());
    if (piece.empty()) return {};
    TELVARO_TRY(write(piece));
  }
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
