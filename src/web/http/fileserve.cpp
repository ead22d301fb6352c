#include "web/http/fileserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace telvaro::web::http {
namespace {

// More ranges than any player asks for; a longer list costs only work and is answered whole.
constexpr std::size_t kMaxRanges = 100;

// The English names HTTP dates use.
constexpr std::string_view kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::uint64_t> parse_digits(std::string_view s) {
  // 18 digits stay below 2^63, far beyond any file.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool is_entity_tag(std::string_view v) {
  return v.starts_with('"') || v.starts_with("W/");
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = trim_ows(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !iequals(trim_ows(header.substr(0, eq)), "bytes")) {
    return out;
  }
  if (size == 0) return out;
  std::string_view list = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  std::size_t specs = 0;
  std::uint64_t total = 0;
  while (true) {
    auto comma = list.find(',');
    std::string_view range_spec = trim_ows(list.substr(0, comma));
    if (!range_spec.empty()) {
      if (++specs > kMaxRanges) return out;
      auto dash = range_spec.find('-');
      if (dash == std::string_view::npos) return out;
      std::string_view first = range_spec.substr(0, dash);
      std::string_view last = range_spec.substr(dash + 1);
      if (first.empty()) {
        // The final n bytes.
        auto n = parse_digits(last);
        if (!n) return out;
        if (*n > 0) ranges.push_back({size - std::min(*n, size), std::min(*n, size)});
      } else {
        auto a = parse_digits(first);
        if (!a) return out;
        std::uint64_t b = size - 1;
        if (!last.empty()) {
          auto n = parse_digits(last);
          if (!n || *n < *a) return out;
          b = std::min(*n, size - 1);
        }
        if (*a < size) ranges.push_back({*a, b - *a + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (specs == 0) return out;
  if (ranges.empty()) {
    out.kind = RangeRequest::Kind::unsatisfiable;
    return out;
  }
  // Overlapping ranges that add up to more than the body would make the reply larger than the
  // file itself: send the file instead.
  for (const auto& r : ranges) total += r.length;
  if (total > size) return out;
  out.kind = RangeRequest::Kind::partial;
  out.ranges = std::move(ranges);
  return out;
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  // Every seek of a player carries one: written by hand, not through a formatting call.
  std::string out = "bytes ";
  core::append_decimal(out, range.offset);
  out += '-';
  core::append_decimal(out, range.offset + range.length - 1);
  out += '/';
  core::append_decimal(out, size);
  return out;
}

Response range_not_satisfiable(std::uint64_t size) {
  Response bad = Response::text(416, "invalid range: failed to overlap");
  bad.headers.set("Content-Range", fmt::format("bytes */{}", size));
  return bad;
}

std::string format_http_date(std::int64_t unix_seconds) {
  // Every file reply carries one: computed from the calendar, without gmtime_r's process-wide
  // lock (which every thread formatting a date would otherwise take in turn).
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  std::string out;
  out.reserve(29);
  out += kDayNames[weekday(day).c_encoding()].substr(0, 3);
  out += ", ";
  core::append_zero_padded(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  out += kMonthNames[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  core::append_zero_padded(out, static_cast<int>(date.year()), 4);
  out += ' ';
  core::append_zero_padded(out, time.hours().count(), 2);
  out += ':';
  core::append_zero_padded(out, time.minutes().count(), 2);
  out += ':';
  core::append_zero_padded(out, time.seconds().count(), 2);
  out += " GMT";
  return out;
}

namespace {

// Reads an HTTP date from the front of a text, one piece at a time; every reader returns false
// (and leaves the position unspecified) when the piece is not there.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  // One or more blanks.
  bool blanks() {
    if (!rest_.starts_with(' ')) return false;
    while (rest_.starts_with(' ')) rest_.remove_prefix(1);
    return true;
  }

  bool literal(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A day name, abbreviated ("Sun") or whole ("Sunday"), in any case; which day it names is not
  // checked against the date.
  bool day_name() {
    for (std::string_view name : kDayNames) {
      if (take_word(name)) return true;
      if (take_word(name.substr(0, 3))) return true;
    }
    return false;
  }

  // "Jan" to "Dec" in any case, as 1 to 12.
  bool month(unsigned& out) {
    for (unsigned i = 0; i < 12; ++i) {
      if (take_word(kMonthNames[i])) {
        out = i + 1;
        return true;
      }
    }
    return false;
  }

  // Between `min` and `max` decimal digits.
  bool number(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    int value = 0;
    while (n < max && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min) return false;
    rest_.remove_prefix(n);
    out = value;
    return true;
  }

  // "HH:MM:SS" with a leap second allowed.
  bool time_of_day(std::int64_t& seconds) {
    int h = 0, m = 0, s = 0;
    if (!number(2, 2, h) || !literal(':') || !number(2, 2, m) || !literal(':') ||
        !number(2, 2, s)) {
      return false;
    }
    if (h > 23 || m > 59 || s > 60) return false;
    seconds = h * 3600 + m * 60 + s;
    return true;
  }

 private:
  // `word` in any case, not followed by another letter.
  bool take_word(std::string_view word) {
    if (rest_.size() < word.size() || !iequals(rest_.substr(0, word.size()), word)) return false;
    if (rest_.size() > word.size() && core::ascii_lower(rest_[word.size()]) >= 'a' &&
        core::ascii_lower(rest_[word.size()]) <= 'z') {
      return false;
    }
    rest_.remove_prefix(word.size());
    return true;
  }

  std::string_view rest_;
};

std::optional<std::int64_t> unix_seconds(int year, unsigned month, int day,
                                         std::int64_t time_of_day) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + time_of_day;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_ows(text);
  unsigned month = 0;
  int day = 0, year = 0;
  std::int64_t time = 0;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateReader r(text);
    if (r.day_name() && r.literal(',') && r.blanks() && r.number(1, 2, day) && r.blanks() &&
        r.month(month) && r.blanks() && r.number(4, 4, year) && r.blanks() && r.time_of_day(time) &&
        r.blanks() && r.literal('G') && r.literal('M') && r.literal('T') && r.done()) {
      return unix_seconds(year, month, day, time);
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; 69 to 99 are 1969 to 1999, 00 to 68 are
     // 2000 to 2068.
    DateReader r(text);
    if (r.day_name() && r.literal(',') && r.blanks() && r.number(1, 2, day) && r.literal('-') &&
        r.month(month) && r.literal('-') && r.number(2, 2, year) && r.blanks() &&
        r.time_of_day(time) && r.blanks() && r.literal('G') && r.literal('M') && r.literal('T') &&
        r.done()) {
      return unix_seconds(year + (year >= 69 ? 1900 : 2000), month, day, time);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateReader r(text);
    if (r.day_name() && r.blanks() && r.month(month) && r.blanks() && r.number(1, 2, day) &&
        r.blanks() && r.time_of_day(time) && r.blanks() && r.number(4, 4, year) && r.done()) {
      return unix_seconds(year, month, day, time);
    }
  }
  return std::nullopt;
}

Precondition evaluate_preconditions(const Request& request, std::int64_t modified) {
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // Without entity tags only "*" (the resource exists) can match.
  if (const std::string* match = request.headers.get("If-Match")) {
    if (trim_ows(*match) != "*") return Precondition::failed;
  } else if (const std::string* since = request.headers.get("If-Unmodified-Since")) {
    if (auto date = parse_http_date(*since); date && modified > *date) {
      return Precondition::failed;
    }
  }
  if (const std::string* none = request.headers.get("If-None-Match")) {
    if (trim_ows(*none) == "*") {
      return get_or_head ? Precondition::not_modified : Precondition::failed;
    }
    // A list of tags matches nothing here; If-Modified-Since is then not looked at.
    return Precondition::proceed;
  }
  if (get_or_head) {
    if (const std::string* since = request.headers.get("If-Modified-Since")) {
      if (auto date = parse_http_date(*since); date && modified <= *date) {
        return Precondition::not_modified;
      }
    }
  }
  return Precondition::proceed;
}

bool if_range_holds(const Request& request, std::int64_t modified) {
  const std::string* value = request.headers.get("If-Range");
  if (value == nullptr) return true;
  std::string_view v = trim_ows(*value);
  if (is_entity_tag(v)) return false;
  auto date = parse_http_date(v);
  return date && *date == modified;
}

core::Result<OpenFile> open_file(const std::string& path) {
  // O_NONBLOCK: a named pipe in the file's place would otherwise hold the open (and the worker
  // making it) until some program wrote to it; it is refused below like any other non-file.
  // Reads from a regular file are not affected by the flag.
  // O_NOFOLLOW: a symbolic link in the file's place (a catalogued video later replaced by a
  // link to some other file of the machine) is refused like a missing file, so only the files
  // themselves ever leave.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ELOOP) {
      return core::fail(fmt::format("open {}: symbolic link", path), core::ErrorKind::not_exist);
    }
    return core::fail(core::Error::from_errno(errno, "open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::Error::from_errno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) {
    // A folder or a pipe opens for reading but has no bytes to send.
    return core::fail(fmt::format("open {}: not a regular file", path), core::ErrorKind::not_exist);
  }
  return OpenFile(fd.release(), static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

Response serve_file(const Request& request, OpenFile file, std::string_view content_type,
                    Response reply) {
  const std::uint64_t size = file.size();
  reply.headers.set("Last-Modified", format_http_date(file.modified()));
  reply.headers.set("Accept-Ranges", "bytes");

  switch (evaluate_preconditions(request, file.modified())) {
    case Precondition::not_modified:
      reply.status = 304;
      return reply;
    case Precondition::failed:
      reply.status = 412;
      return reply;
    case Precondition::proceed:
      break;
  }

  RangeRequest range;
  if (const std::string* header = request.headers.get("Range");
      header && if_range_holds(request, file.modified())) {
    range = parse_range(*header, size);
  }

  if (range.kind == RangeRequest::Kind::unsatisfiable) {
    Response bad = range_not_satisfiable(size);
    for (const auto& f : reply.headers) {
      if (!iequals(f.name, "Content-Type") && !bad.headers.has(f.name))
        bad.headers.add(f.name, f.value);
    }
    return bad;
  }

  reply.headers.set("Content-Type", std::string(content_type));
  if (range.kind == RangeRequest::Kind::whole) {
    reply.status = 200;
    reply.source = FileBody::range(file.release(), 0, size);
    return reply;
  }

  reply.status = 206;
  if (range.ranges.size() == 1) {
    const ByteRange& r = range.ranges.front();
    reply.headers.set("Content-Range", content_range(r, size));
    reply.source = FileBody::range(file.release(), r.offset, r.length);
    return reply;
  }

  // Several ranges: one part per range, each with its own type and Content-Range.
  const std::string boundary = core::random_hex(32);
  std::vector<FileBody::Piece> pieces;
  pieces.reserve(range.ranges.size() * 2 + 1);
  for (const auto& r : range.ranges) {
    pieces.push_back({fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n",
                                  boundary, content_type, content_range(r, size)),
                      0, 0});
    pieces.push_back({{}, r.offset, r.length});
  }
  pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
  reply.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  reply.source = std::make_unique<FileBody>(file.release(), std::move(pieces));
  return reply;
}

std::string_view type_by_extension(std::string_view name) {
  const std::string ext = core::lower_extension(name);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return {};
}

std::string_view sniff_type(std::string_view head) {
  return core::sniff_image_type(head);
}

}  // namespace telvaro::web::http
