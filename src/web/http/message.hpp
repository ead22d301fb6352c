#pragma once
// Requests and replies as the handlers see them: plain values with no network types in them,
// so that handlers, the router and their tests never include the network library. The server
// (server.hpp) turns wire messages into these and back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace telvaro::web::http {

// Header fields in the order they were added; names compare without regard to case. A name
// may occur more than once (one "Allow" field per method).
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  // The first value of that name, or null.
  const std::string* get(std::string_view name) const;
  std::string_view value(std::string_view name) const;  // "" when absent
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);
// A header value or parameter without HTTP's optional white space (blanks and tabs) at its ends.
inline std::string_view trim_ows(std::string_view text) {
  return core::trim(text, " \t");
}

// One query or form parameter, decoded.
struct Param {
  std::string key;
  std::string value;
};

// Decodes "a=1&b=x+y&c=%2F" the way browsers encode forms: "+" is a blank, %XX a byte. Pairs
// with a malformed escape are left out; a key without "=" has the empty value.
std::vector<Param> parse_query(std::string_view raw);
// The reverse, for building links: keys in ascending byte order, the values of one key in
// their order, unreserved characters kept, a blank as "+", everything else as %XX.
std::string encode_query(std::vector<Param> params);
// Decodes %XX escapes (not "+"); nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

struct Request {
  std::string method;  // upper case as sent: "GET", "HEAD", "POST", …
  std::string target;  // the request target as sent: "/a%20b?x=1"
  std::string path;    // the target's path, decoded
  std::string raw_query;
  Headers headers;
  std::string body;
  // Where the request came from ("203.0.113.7:51234"); the real client address once the
  // proxy headers have been looked at.
  std::string remote_addr;
  std::string request_id;
  // Cancelled when the server gives up on the request (a shutdown that ran out of time).
  core::Context ctx = core::Context::background();
  // Values of the route's {name} segments and "*" for a trailing wildcard.
  std::vector<Param> params;
  // False while the handler runs on a network thread, where it must not wait for anything
  // that may take long (see Response::on_worker).
  bool may_wait = true;

  std::string_view param(std::string_view name) const;
  std::vector<Param> query() const { return parse_query(raw_query); }
  // The first value of a query parameter, "" when it is absent.
  std::string query_value(std::string_view key) const;
  bool has_query(std::string_view key) const;
};

// A reply body that is produced piece by piece (a file, a range of it, the parts of a
// multipart reply) instead of lying in memory whole. The server asks for the pieces one after
// the other and writes each before asking for the next.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes the body has in all; sent as Content-Length.
  virtual std::uint64_t size() const = 0;
  // Fills the front of `buffer` with the next bytes and tells how many; 0 at the end.
  virtual core::Result<std::size_t> read(std::span<char> buffer) = 0;

  // When the next bytes are a run of an open file, where they lie, so the server can have the
  // kernel copy them to the socket (sendfile) instead of reading them through `read`. The
  // server then reports what it sent with `skip`. Sources without a file never offer one.
  struct FileRun {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  virtual std::optional<FileRun> file_run() const { return std::nullopt; }
  // Counts `n` bytes of the current file run as sent.
  virtual void skip(std::uint64_t /*n*/) {}
};

// A body made of text pieces and ranges of one open file, in order. Owns the file
// descriptor and closes it when done.
class FileBody final : public BodySource {
 public:
  struct Piece {
    std::string text;          // sent as it is when `length` is 0
    std::uint64_t offset = 0;  // else: `length` bytes of the file from `offset`
    std::uint64_t length = 0;
  };
  FileBody(int fd, std::vector<Piece> pieces);
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // The range [offset, offset + length) of the file open as `fd` (ownership passes).
  static std::unique_ptr<FileBody> range(int fd, std::uint64_t offset, std::uint64_t length);

  std::uint64_t size() const override { return size_; }
  core::Result<std::size_t> read(std::span<char> buffer) override;
  std::optional<FileRun> file_run() const override;
  void skip(std::uint64_t n) override;

 private:
  core::Fd fd_;
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;
  std::uint64_t done_ = 0;  // bytes of the current piece already handed out
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here and `body` is ignored.
  std::unique_ptr<BodySource> source;
  // Close the connection after this reply (a handler cutting a client off).
  bool close = false;
  // Nothing is sent: the request is run again on a worker thread (see on_worker()).
  bool run_on_worker = false;

  Response() = default;
  explicit Response(int code) : status(code) {}

  std::uint64_t body_size() const { return source ? source->size() : body.size(); }

  // A plain-text reply: the message and a newline, text/plain, nosniff.
  static Response text(int status, std::string_view message);
  // 404 "404 page not found".
  static Response not_found();
  // The code and its reason phrase as plain text ("431 Request Header Fields Too Large"), for
  // what the server refuses on its own.
  static Response status_reply(int status);
  // 500 with the failure's message.
  static Response failure(const core::Error& error);
  static Response redirect(int status, std::string_view location);
  // Any status with an empty body.
  static Response empty(int status) { return Response(status); }
  // The answer of a handler on a network thread that finds it would have to wait (for a
  // busy catalogue): the server runs the request again on a worker, with may_wait set.
  static Response on_worker() {
    Response r;
    r.run_on_worker = true;
    return r;
  }
};

// What the server calls for every request.
class Handler {
 public:
  virtual ~Handler() = default;
  // The largest request body accepted for a request with this head (method, path and
  // headers are filled, the body is not read yet). A larger body is refused with
  // `body_too_large`'s reply, and the connection is closed without reading the body.
  virtual std::uint64_t body_limit(const Request& head) const = 0;
  // The reply to a body over the limit; must not block (it runs on a network thread).
  virtual Response body_too_large(const Request& head) const;
  // True when the request's handler never blocks (no database, file or process) and may run
  // on a network thread instead of a worker; or when it can tell that it would have to wait
  // and then answers Response::on_worker().
  virtual bool runs_inline(const Request& head) const = 0;
  // True when the request's handler runs an external tool: it runs on the server's tool queue,
  // one such request at a time, so that the workers stay free for everything else.
  virtual bool runs_tool(const Request& /*head*/) const { return false; }
  // True when the request's handler asks an online service, which may take its whole time
  // limit to answer or fail: it runs on the server's lookup queue, whose length is bounded, so
  // that hanging lookups never take the workers from the pages.
  virtual bool runs_lookup(const Request& /*head*/) const { return false; }
  // The reply to a lookup when the lookup queue is full; must not block (it runs on a network
  // thread).
  virtual Response lookups_busy(const Request& head) const;
  virtual Response serve(Request& request) = 0;
};

}  // namespace telvaro::web::http
