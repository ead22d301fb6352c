/*
 * Keeps header fields and query parameters as ordered lists, builds plain text and redirect
 * replies, and feeds a reply body from memory and from a file. Header names match in any case,
 * query keys only exactly, and single lookups take the first match. A FileBody walks its pieces
 * with one cursor, piece_ and done_. read copies bytes and moves the cursor, while file_run only
 * reports the file bytes ahead, so whoever sends those directly must call skip with the number
 * sent before asking again.
 */
#include "web/http/message.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/http_status.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace telvaro::web::http {
namespace {

// Decodes one key or value of a query or form: "+" is a blank.
std::optional<std::string> unescape(std::string_view text) {
  return core::percent_decode(text, true);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (core::ascii_lower(a[i]) != core::ascii_lower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removes every field of that name, so exactly one is left, at the end of the list. The erase
  // must come first because add moves the name away.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

// The pointer leads into the list itself, so it must not be kept across a later add, set or erase.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string_view Headers::value(std::string_view name) const {
  const auto* v = get(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  return core::percent_decode(text);
}

std::vector<Param> parse_query(std::string_view raw) {
  std::vector<Param> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    // The text is split before it is decoded, so an escaped "&" or "=" stays part of its key or
    // value. "a=1&&b" gives a = "1" and b = "": the empty pair is passed over and a missing "="
    // means an empty value.
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : unescape(pair.substr(eq + 1));
    if (!key || !value) continue;
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

std::string encode_query(std::vector<Param> params) {
  // A stable sort keeps repeated keys in the order given: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
  std::stable_sort(params.begin(), params.end(),
                   [](const Param& a, const Param& b) { return a.key < b.key; });
  std::string out;
  for (const auto& p : params) {
    if (!out.empty()) out += '&';
    core::append_form_escaped(out, p.key);
    out += '=';
    core::append_form_escaped(out, p.value);
  }
  return out;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.key == name) return p.value;
  }
  return {};
}

std::string Request::query_value(std::string_view key) const {
  for (auto& p : parse_query(raw_query)) {
    if (p.key == key) return std::move(p.value);
  }
  return {};
}

bool Request::has_query(std::string_view key) const {
  for (const auto& p : parse_query(raw_query)) {
    if (p.key == key) return true;
  }
  return false;
}

FileBody::FileBody(int fd, std::vector<Piece> pieces) : fd_(fd), pieces_(std::move(pieces)) {
  // A length of zero marks a piece as text, whose size then counts instead.
  for (const auto& p : pieces_) size_ += p.length ? p.length : p.text.size();
}

FileBody::~FileBody() = default;

std::unique_ptr<FileBody> FileBody::range(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<Piece> pieces;
  // A piece of length zero would be taken for text, so an empty range gets no piece at all and the
  // body ends at once.
  if (length > 0) pieces.push_back({{}, offset, length});
  return std::make_unique<FileBody>(fd, std::move(pieces));
}

core::Result<std::size_t> FileBody::read(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size() && piece_ < pieces_.size()) {
    const Piece& p = pieces_[piece_];
    std::uint64_t total = p.length ? p.length : p.text.size();
    // Limited by both the piece and the buffer. With 70 of 100 bytes done and 64 free, this takes
    // 30, and the next round fills the other 34 from the following piece.
    std::uint64_t want = std::min<std::uint64_t>(total - done_, buffer.size() - filled);
    if (p.length == 0) {
      std::copy_n(p.text.data() + done_, want, buffer.data() + filled);
    } else {
      ssize_t n =
          ::pread(fd_.get(), buffer.data() + filled, want, static_cast<off_t>(p.offset + done_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::Error::from_errno(errno, "read"));
      }
      // A file that shrank under us: the promised length can no longer be sent.
      if (n == 0) return core::fail("read: file shrank while being sent");
      // A short read is no failure: only the bytes that came are counted, and the loop asks for
      // the rest.
      want = static_cast<std::uint64_t>(n);
    }
    filled += want;
    done_ += want;
    if (done_ == total) {
      ++piece_;
      done_ = 0;
    }
  }
  return filled;
}

std::optional<BodySource::FileRun> FileBody::file_run() const {
  // Nothing at the end of the body or on a text piece; text has to go out through read.
  if (piece_ >= pieces_.size() || pieces_[piece_].length == 0) return std::nullopt;
  const Piece& p = pieces_[piece_];
  return FileRun{fd_.get(), p.offset + done_, p.length - done_};
}

// Only for bytes of the run file_run reported, and at most its length, since any excess is lost
// when done_ returns to zero. After 60 of a run of 100, the next run starts 60 bytes later with 40
// left.
void FileBody::skip(std::uint64_t n) {
  done_ += n;
  if (piece_ < pieces_.size() && done_ >= pieces_[piece_].length) {
    ++piece_;
    done_ = 0;
  }
}

Response Handler::body_too_large(const Request& /*head*/) const {
  return Response::status_reply(413);
}

Response Handler::lookups_busy(const Request& /*head*/) const {
  return Response::status_reply(503);
}

Response Response::status_reply(int status) {
  return text(status, fmt::format("{} {}", status, core::http_reason(status)));
}

Response Response::text(int status, std::string_view message) {
  Response r(status);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type from the message text.
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body += '\n';
  return r;
}

Response Response::not_found() {
  return text(404, "404 page not found");
}

Response Response::failure(const core::Error& error) {
  return text(500, error.message());
}

Response Response::redirect(int status, std::string_view location) {
  Response r(status);
  r.headers.set("Location", std::string(location));
  return r;
}

}  // namespace telvaro::web::http
