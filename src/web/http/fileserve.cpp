#include "web/http/fileserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "core/text.hpp"

namespace telvaro::web::http {
namespace {

// More ranges than any player asks for; a longer list costs only work and is answered whole.
constexpr std::size_t kMaxRanges = 100;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

std::string random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 4; ++i) {
    std::uint32_t r = rd();
    for (int j = 0; j < 8; ++j) {
      out += kHex[r & 0xf];
      r >>= 4;
    }
  }
  return out;
}

}  // namespace

std::string lower_extension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return core::ascii_lower(name.substr(dot));
}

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
  return fmt::format("bytes {}-{}/{}", range.offset, range.offset + range.length - 1, size);
}

Response range_not_satisfiable(std::uint64_t size) {
  Response bad = Response::text(416, "invalid range: failed to overlap");
  bad.headers.set("Content-Range", fmt::format("bytes */{}", size));
  return bad;
}

std::string format_http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string s(trim_ows(text));
  // The C locale's day and month names are the English ones HTTP uses.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %d %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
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

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_(other.modified_) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modified_ = other.modified_;
  }
  return *this;
}

int OpenFile::release() {
  return std::exchange(fd_, -1);
}

core::Result<OpenFile> open_file(const std::string& path) {
  // O_NONBLOCK: a named pipe in the file's place would otherwise hold the open (and the worker
  // making it) until some program wrote to it; it is refused below like any other non-file.
  // Reads from a regular file are not affected by the flag.
  // O_NOFOLLOW: a symbolic link in the file's place (a catalogued video later replaced by a
  // link to some other file of the machine) is refused like a missing file, so only the files
  // themselves ever leave.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) {
      return core::fail(fmt::format("open {}: symbolic link", path), core::ErrorKind::not_exist);
    }
    return core::fail(core::Error::from_errno(errno, "open", path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::fail(core::Error::from_errno(err, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) {
    // A folder or a pipe opens for reading but has no bytes to send.
    ::close(fd);
    return core::fail(fmt::format("open {}: not a regular file", path), core::ErrorKind::not_exist);
  }
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size),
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
  const std::string boundary = random_boundary();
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
  const std::string ext = lower_extension(name);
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
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "application/octet-stream";
}

}  // namespace telvaro::web::http
