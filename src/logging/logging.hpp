#pragma once
// The structured logger. A record is a time, a level, a short message and ordered key/value
// attributes (a failure always under "error"). Handlers decide what happens to records: the
// text handler writes one key=value line per record, the capturing handler keeps a copy in the
// in-memory Store for the log endpoint and passes the record on. A Logger is a cheap, copyable
// view of a handler; nothing is formatted for a level that is switched off.
//
//   log.error("scan file", {{"path", path}, {"error", err}});
//   log.info("http", "method", method, "status", 200, "duration", elapsed);

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"

namespace telvaro::logging {

enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two of them is the lower name plus the
// distance ("INFO+2"), one below DEBUG the distance down ("DEBUG-2").
std::string level_name(Level level);

// The most bytes of one text in a record: its message and each text value of its attributes.
// A longer text keeps its start and its end (core::keep_ends), cut where it enters the record,
// so a tool's endless complaint costs a few lines in the log file, in the in-memory store and
// in what the log endpoint answers, and no record can outgrow the file's rotation.
inline constexpr std::size_t kMaxText = 4 * 1024;

// `text` held to kMaxText bytes.
std::string bounded_text(std::string_view text);
std::string bounded_text(std::string&& text);

struct Attr;

class Value {
 public:
  using Group = std::vector<Attr>;

  Value() : v_(std::string()) {}
  Value(std::string text) : v_(bounded_text(std::move(text))) {}
  Value(std::string_view text) : v_(bounded_text(text)) {}
  Value(const char* text) : v_(bounded_text(std::string_view(text))) {}
  Value(const std::filesystem::path& path) : v_(bounded_text(path.native())) {}
  Value(bool flag) : v_(flag) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T number) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(number);
    } else {
      v_ = static_cast<std::uint64_t>(number);
    }
  }
  Value(double number) : v_(number) {}
  Value(float number) : v_(static_cast<double>(number)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<core::Nanoseconds>(d)) {}
  // A failure is logged as its message.
  Value(const core::Error& error) : v_(bounded_text(std::string_view(error.message()))) {}
  Value(Group group);

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_group() const { return std::holds_alternative<std::shared_ptr<const Group>>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const Group& group() const { return *std::get<std::shared_ptr<const Group>>(v_); }

  // The plain text form: a text as it is, numbers in decimal (floats in the shortest form),
  // flags as true/false, durations such as 1.5ms, a group as "[a=1 b=x]".
  std::string str() const;
  void append_to(std::string& out) const;

 private:
  // A group is shared, not copied, when the record is passed on.
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, core::Nanoseconds,
               std::shared_ptr<const Group>>
      v_;
};

struct Attr {
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  std::string key;
  Value value;
};

// An attribute that holds others: a record with group("req", {{"id", 7}}) carries req.id.
inline Attr group(std::string_view key, std::vector<Attr> attrs) {
  return Attr(key, Value(std::move(attrs)));
}

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string message;
  std::vector<Attr> attrs;
};

// Where records go. Implementations guard themselves: any thread may log at any time.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  virtual core::Result<void> handle(const Record& record) = 0;
  // A handler that adds `attrs` to every record.
  virtual std::shared_ptr<Handler> with_attrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts the keys of later attributes under `name` ("name.key").
  virtual std::shared_ptr<Handler> with_group(std::string_view name) const = 0;
};

// Where finished lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Result<void> write(std::string_view line) = 0;
};

// Appends to a log file and rotates it by size: when a write would take the file past `max`
// bytes, the file becomes "<path>.1", the older ".1" and ".2" move up one and the old ".3" is
// deleted, so at most four files exist. `write` and `close` are serialised.
class RotatingWriter {
 public:
  // Creates the folder (0755) and opens the file for appending (created 0644).
  static core::Result<std::shared_ptr<RotatingWriter>> new_rotating_writer(std::string path,
                                                                           std::int64_t max);
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  core::Result<std::size_t> write(std::string_view bytes);
  core::Result<void> close();
  const std::string& path() const { return path_; }

 private:
  RotatingWriter(std::string path, std::int64_t max, int fd)
      : path_(std::move(path)), max_(max), fd_(fd) {}
  std::mutex mu_;
  std::string path_;
  std::int64_t max_;
  core::Fd fd_;  // none when closed or after a failed reopen
  bool closed_ = false;
};

// Every line to standard error first, then to the log file when there is one.
class OutputSink final : public Sink {
 public:
  explicit OutputSink(std::shared_ptr<RotatingWriter> file = nullptr) : file_(std::move(file)) {}
  core::Result<void> write(std::string_view line) override;

 private:
  std::shared_ptr<RotatingWriter> file_;
};

// Takes the writing of lines off the threads that log: `write` only queues the line, and one
// writer thread of its own hands the queued lines to `inner`, in order. A slow or blocked output
// (a journal that has fallen behind, a terminal on hold) so never holds up a request. The queue
// is bounded: a line that would take it past `max_bytes` is dropped and counted, and once the
// queue has run empty the writer reports the count on a line of its own ("log lines dropped",
// WARN). `close`, and the destructor, write everything still queued before the thread ends;
// lines after that go straight to `inner`.
class QueuedSink final : public Sink {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 4 * 1024 * 1024;

  // The writer thread starts with every signal blocked: it takes no signal meant for the process.
  explicit QueuedSink(std::shared_ptr<Sink> inner, std::size_t max_bytes = kDefaultMaxBytes);
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  // Queues the line; fails only when it had to be dropped.
  core::Result<void> write(std::string_view line) override;
  // Waits until every line queued before the call has been handed to `inner`.
  void flush();
  void close();
  // How many lines have been dropped since the start.
  std::uint64_t dropped() const;

 private:
  void run();

  std::shared_ptr<Sink> inner_;
  std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // for the writer: a line queued, or close
  std::condition_variable written_;  // for flush: the writer has handed on more lines
  std::deque<std::string> queue_;    // guarded by mu_, as is everything below
  std::size_t queued_bytes_ = 0;
  std::uint64_t queued_ = 0;      // lines ever queued
  std::uint64_t handed_on_ = 0;   // lines ever given to inner_ by the writer
  std::uint64_t dropped_ = 0;     // lines ever dropped
  std::uint64_t unreported_ = 0;  // dropped lines not reported yet
  bool closing_ = false;
  bool finished_ = false;  // the writer has ended: write goes straight to inner_
  std::thread writer_;
};

// One line per record: time=<local RFC 3339, milliseconds> level=<name> msg=<message> and every
// attribute as key=value, values quoted when they are empty or hold a space, "=", a quote or a
// control or non-printable character. Lines from all derived handlers are written whole, one
// at a time.
class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<Sink> out, Level min_level);
  bool enabled(Level level) const override;
  core::Result<void> handle(const Record& record) override;
  std::shared_ptr<Handler> with_attrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> with_group(std::string_view name) const override;

  // The line for `record`, newline included.
  std::string format(const Record& record) const;

 private:
  struct Output {
    std::shared_ptr<Sink> sink;
    std::mutex mu;
  };
  std::shared_ptr<Output> out_;
  Level min_level_;
  std::string bound_;   // preformatted " key=value" pairs of with_attrs
  std::string prefix_;  // open groups, each followed by "."
};

// One captured record, as the log endpoint shows it.
struct Entry {
  std::chrono::system_clock::time_point time;
  std::string level;
  std::string message;
  std::map<std::string, std::string> attributes;  // key → text, sorted by key

  // {"time":…,"level":…,"message":…,"attributes":{…}}; "attributes" left out when empty.
  void write_json(core::JsonWriter& w) const;
  std::string json() const;
};

// What a capturing handler adds to each record it keeps: the attributes bound to it and the
// group its keys go under ("group.key"; the bound attributes too).
struct CaptureScope {
  std::vector<Attr> attrs;
  std::string group;
};

// The newest records, bounded. A record is kept as it was logged and turned into its Entry
// only when the store is listed: lines are logged with every request, and read a page at a time.
class Store {
 public:
  explicit Store(int capacity);
  void add(Record record, std::shared_ptr<const CaptureScope> scope = nullptr);
  // The newest `limit` entries (all of them when limit is below 1 or above the capacity),
  // oldest first.
  std::vector<Entry> list(int limit) const;
  int capacity() const { return capacity_; }

 private:
  struct Kept {
    Record record;
    std::shared_ptr<const CaptureScope> scope;
  };
  mutable std::shared_mutex mu_;
  int capacity_;
  std::vector<Kept> ring_;  // grows to capacity_, then oldest at next_
  std::size_t next_ = 0;
};

// Keeps every record it is given in the store, then passes the record to `base`.
class CaptureHandler final : public Handler {
 public:
  CaptureHandler(std::shared_ptr<Handler> base, std::shared_ptr<Store> store,
                 std::shared_ptr<const CaptureScope> scope = nullptr);
  bool enabled(Level level) const override;
  core::Result<void> handle(const Record& record) override;
  std::shared_ptr<Handler> with_attrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> with_group(std::string_view name) const override;

 private:
  std::shared_ptr<Handler> base_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const CaptureScope> scope_;  // none while nothing is bound
};

namespace detail {

inline void collect(std::vector<Attr>&) {}

template <class A, class... Rest>
void collect(std::vector<Attr>& out, A&& first, Rest&&... rest);

template <class K, class V, class... Rest>
void collect_pair(std::vector<Attr>& out, K&& key, V&& value, Rest&&... rest) {
  out.emplace_back(std::string_view(key), Value(std::forward<V>(value)));
  collect(out, std::forward<Rest>(rest)...);
}

template <class A, class... Rest>
void collect(std::vector<Attr>& out, A&& first, Rest&&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Attr>) {
    out.push_back(std::forward<A>(first));
    collect(out, std::forward<Rest>(rest)...);
  } else if constexpr (sizeof...(Rest) == 0) {
    out.emplace_back("!BADKEY", Value(std::forward<A>(first)));  // a key without a value
  } else {
    collect_pair(out, std::forward<A>(first), std::forward<Rest>(rest)...);
  }
}

}  // namespace detail

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  bool enabled(Level level) const { return handler_ && handler_->enabled(level); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

  void log(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  // Attributes as a braced list: info("msg", {{"key", value}, …}).
  void debug(std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (enabled(Level::debug)) log(Level::debug, msg, std::vector<Attr>(attrs));
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (enabled(Level::info)) log(Level::info, msg, std::vector<Attr>(attrs));
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (enabled(Level::warn)) log(Level::warn, msg, std::vector<Attr>(attrs));
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (enabled(Level::error)) log(Level::error, msg, std::vector<Attr>(attrs));
  }

  // Attributes as alternating keys and values (an Attr may stand in for a pair):
  // info("http", "method", m, "status", 200). Nothing is built when the level is off.
  template <class... Args>
  void debug(std::string_view msg, Args&&... args) const {
    emit(Level::debug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(std::string_view msg, Args&&... args) const {
    emit(Level::info, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(std::string_view msg, Args&&... args) const {
    emit(Level::warn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(std::string_view msg, Args&&... args) const {
    emit(Level::error, msg, std::forward<Args>(args)...);
  }

  // A logger that adds `attrs` to every record / puts later keys under `name`.
  Logger with(std::vector<Attr> attrs) const;
  Logger with(std::initializer_list<Attr> attrs) const { return with(std::vector<Attr>(attrs)); }
  Logger with_group(std::string_view name) const;

 private:
  template <class... Args>
  void emit(Level level, std::string_view msg, Args&&... args) const {
    if (!enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(Args));
    detail::collect(attrs, std::forward<Args>(args)...);
    log(level, msg, std::move(attrs));
  }
  std::shared_ptr<Handler> handler_;
};

// Times as the log shows them, in local time with the zone offset ("Z" for UTC):
// exactly three fraction digits ("2026-12-15T05:03:55.123+01:00") …
std::string format_time_millis(std::chrono::system_clock::time_point t);
// … and up to nine, trailing zeros dropped ("2026-12-15T05:03:55.1234+01:00").
std::string format_time_nanos(std::chrono::system_clock::time_point t);

}  // namespace telvaro::logging
