#pragma once
// Serving a file under the HTTP rules for byte ranges and conditional requests: the one
// component behind video streams, preview images and posters. The header parsing and the
// evaluation of the conditions are pure functions; serve_file turns an open file into a reply
// whose body is read from the file piece by piece while it is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "web/http/message.hpp"

namespace telvaro::web::http {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a body of a given size.
struct RangeRequest {
  enum class Kind {
    whole,          // no usable Range: the whole body with 200
    partial,        // the ranges in `ranges` (at least one) with 206
    unsatisfiable,  // every range lies outside the body: 416
  };
  Kind kind = Kind::whole;
  std::vector<ByteRange> ranges;  // in the order asked, clamped to the body
};

// Reads "bytes=0-99", "bytes=500-", "bytes=-200" and lists of them. A header in another unit,
// with a malformed element, with more ranges than is reasonable or with ranges that add up to
// more than the body is ignored (the whole body is sent), as the HTTP rules allow; ranges
// starting beyond the end are dropped, and when none is left the request is unsatisfiable.
// A body of zero bytes is always sent whole.
RangeRequest parse_range(std::string_view header, std::uint64_t size);
// "bytes 0-99/1000": where `range` lies in a body of `size` bytes.
std::string content_range(const ByteRange& range, std::uint64_t size);
// The 416 reply for a body of `size` bytes; its Content-Range names the size.
Response range_not_satisfiable(std::uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT" for Unix seconds.
std::string format_http_date(std::int64_t unix_seconds);
// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); nothing for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The outcome of If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since for a
// resource without entity tags, last modified at `modified` (Unix seconds).
enum class Precondition { proceed, not_modified, failed };
Precondition evaluate_preconditions(const Request& request, std::int64_t modified);

// Whether a Range may be honoured: true without If-Range, or when If-Range holds exactly the
// modification time (an entity tag never matches: none is sent).
bool if_range_holds(const Request& request, std::int64_t modified);

// A file opened for serving: the descriptor (owned until handed to serve_file), its size and
// its modification time.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size, std::int64_t modified)
      : fd_(fd), size_(size), modified_(modified) {}

  // Hands the descriptor over; the OpenFile no longer closes it.
  int release() { return fd_.release(); }
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  std::int64_t modified() const { return modified_; }

 private:
  core::Fd fd_;
  std::uint64_t size_ = 0;
  std::int64_t modified_ = 0;
};

// Opens a regular file for reading, never waiting in the open (a named pipe in the file's place
// is refused at once) and never through a symbolic link as the last path element. The failure's
// kind tells why: not_exist (also for a link or a path that is not a regular file), permission,
// or other.
core::Result<OpenFile> open_file(const std::string& path);

// The reply for a GET or HEAD of `file`: 200, 206 (one range, or multipart/byteranges for
// several), 304, 412 or 416, with Last-Modified and Accept-Ranges. `content_type` is sent as
// given. Headers already in `reply` (Cache-Control, …) are kept.
Response serve_file(const Request& request, OpenFile file, std::string_view content_type,
                    Response reply = {});

// The content type registered for a file name's extension ("image/jpeg" for x.JPG), or "" when
// the extension has none.
std::string_view type_by_extension(std::string_view name);
// The type an image's first bytes show (JPEG, PNG, GIF, WebP), else "application/octet-stream".
std::string_view sniff_type(std::string_view head);

}  // namespace telvaro::web::http
