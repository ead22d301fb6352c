/*
 * Turns log records into lines of text or JSON entries and carries the lines to standard error and
 * a size-limited file. Logger passes a record its level lets through to a handler: CaptureHandler
 * puts it in a Store and hands it on, while TextHandler formats it and writes it to a Sink under a
 * mutex. QueuedSink separates callers from slow output: write() only queues, and the thread in
 * run() does the writing until close() has drained the queue. Handlers made by with_attrs and
 * with_group are copies that share the output or the store with the one they came from.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace telvaro::logging {
namespace {

using core::Error;
using core::Result;

// The shortest text that reads back to the same number, written like "%g" would: exponent
// form for exponents below -4 or from 6 on (1e+06), with at least two exponent digits.
void append_float(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Scientific form gives the shortest digits and the exponent apart, so the layout can be chosen
  // below: 1500 comes as "1.5e+03", which becomes the digits "15" and the exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is read as
  // part of the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  // 1500000 has the digits "15" and exponent 6 and becomes 1.5e+06; 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return;
  }
  // Exponents -4 to -1 need -exp - 1 zeros after the point: 0.05 has the digit "5" and exponent
  // -2, so one zero is written before it.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // The point falls after exp + 1 digits. 1500 has only two of its four digits and is filled up
  // with two zeros; 12.5 has the digits "125" and is split after the second.
  auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

// Whether a key or text value must be quoted on a log line.
bool needs_quoting(std::string_view s) {
  // Without quotes an empty value would leave nothing at all after the equals sign.
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    core::Rune r = core::decode_rune(s.substr(i));
    // A replacement character of size 1 stands for a byte that did not decode. A real U+FFFD in
    // the text takes three bytes in UTF-8 and is judged by the other two tests like any other
    // character.
    if ((r.size == 1 && r.code == core::kReplacementChar) || core::is_space(r.code) ||
        !core::is_printable(r.code)) {
      return true;
    }
    i += r.size;
  }
  return false;
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quoting(s)) {
    core::append_quoted(out, s);
  } else {
    out.append(s);
  }
}

// " key=value" for one attribute; a group's members get "key." in front, an empty group
// writes nothing.
void append_attr(std::string& out, std::string_view prefix, const Attr& attr) {
  if (attr.value.is_group()) {
    const auto& members = attr.value.group();
    // The prefix grows with the depth: under the prefix "a." a group "b" passes "a.b." to its
    // members, so its member c is written as a.b.c. A group without a key adds nothing, and its
    // members appear at the current level.
    std::string inner(prefix);
    if (!attr.key.empty()) {
      inner += attr.key;
      inner += '.';
    }
    for (const auto& member : members) append_attr(out, inner, member);
    return;
  }
  out += ' ';
  if (prefix.empty()) {
    append_text(out, attr.key);
  } else {
    // Prefix and key are joined before the test for quoting, so that quotes, where needed, enclose
    // the whole dotted key.
    append_text(out, std::string(prefix) + attr.key);
  }
  out += '=';
  if (attr.value.is_text()) {
    append_text(out, attr.value.text());
  } else {
    attr.value.append_to(out);
  }
}

// A moment split into local calendar fields and the nanoseconds within its second, from 0 to
// 999,999,999.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime local_time(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Rounds down, not towards zero, so that the rest is not negative for times before 1970 either:
  // half a second before the epoch gives second -1 and 500,000,000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime lt;
  lt.nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

// Writes the offset from UTC as hours and minutes, with Z for an offset of zero whatever the zone
// is called. The sign is written first and then removed, so the divisions work on a positive
// number: -12600 seconds gives -03:30.
void append_zone(std::string& out, const std::tm& tm) {
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  core::append_zero_padded(out, offset / 3600, 2);
  out += ':';
  core::append_zero_padded(out, offset / 60 % 60, 2);
}

void append_date_time(std::string& out, const std::tm& tm) {
  // The tm structure counts years from 1900 and months from 0.
  core::append_zero_padded(out, tm.tm_year + 1900L, 4);
  out += '-';
  core::append_zero_padded(out, tm.tm_mon + 1, 2);
  out += '-';
  core::append_zero_padded(out, tm.tm_mday, 2);
  out += 'T';
  core::append_zero_padded(out, tm.tm_hour, 2);
  out += ':';
  core::append_zero_padded(out, tm.tm_min, 2);
  out += ':';
  core::append_zero_padded(out, tm.tm_sec, 2);
}

void append_time_millis(std::string& out, std::chrono::system_clock::time_point t) {
  LocalTime lt = local_time(t);
  append_date_time(out, lt.tm);
  out += '.';
  // Cuts off rather than rounds, so 999,999,999 nanoseconds stay .999 and cannot spill into the
  // next second.
  core::append_zero_padded(out, lt.nanos / 1'000'000, 3);
  append_zone(out, lt.tm);
}

// The text line of a record: its time, level and message, then `bound` (preformatted pairs) and
// the record's attributes with `prefix` before their keys.
std::string format_line(const Record& record, std::string_view bound, std::string_view prefix) {
  std::string line;
  line.reserve(96 + record.message.size() + bound.size());
  line += "time=";
  append_time_millis(line, record.time);
  line += " level=";
  line += level_name(record.level);
  line += " msg=";
  append_text(line, record.message);
  // Each preformatted pair starts with its own space, as append_attr writes it, so no separator is
  // added here.
  line += bound;
  for (const auto& attr : record.attrs) append_attr(line, prefix, attr);
  line += '\n';
  return line;
}

// What a queued line counts against the queue's bound: its text and the string that holds it.
std::size_t queued_cost(std::string_view line) {
  // write() adds this cost and run() takes it off again, so both must use the same formula or the
  // count of queued bytes drifts.
  return line.size() + sizeof(std::string);
}

// Opens the log file for appending, creating it if needed, and tries again when a signal
// interrupts the call. Returns a negative number on failure with errno still set, which the
// callers read straight away. O_CLOEXEC keeps the descriptor from programs the process executes.
int open_append(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Names a level by the nearest named level at or below it plus the distance, so one step above
// warn, if still below error, is "WARN+1". Levels below debug have no lower name and count down
// from it, as in "DEBUG-1".
std::string level_name(Level level) {
  auto l = static_cast<int>(level);
  auto named = [](const char* base, int distance) {
    std::string out = base;
    // Appended apart: GCC 12 warns wrongly (-Wrestrict) about "+" + std::to_string(...).
    if (distance > 0) out += '+';
    // A negative distance brings its own minus sign.
    if (distance != 0) out += std::to_string(distance);
    return out;
  };
  if (l < static_cast<int>(Level::info)) return named("DEBUG", l - static_cast<int>(Level::debug));
  if (l < static_cast<int>(Level::warn)) return named("INFO", l - static_cast<int>(Level::info));
  if (l < static_cast<int>(Level::error)) return named("WARN", l - static_cast<int>(Level::warn));
  return named("ERROR", l - static_cast<int>(Level::error));
}

std::string format_time_millis(std::chrono::system_clock::time_point t) {
  std::string out;
  append_time_millis(out, t);
  return out;
}

std::string format_time_nanos(std::chrono::system_clock::time_point t) {
  LocalTime lt = local_time(t);
  std::string out;
  append_date_time(out, lt.tm);
  if (lt.nanos != 0) {
    // Nine digits first, then the trailing zeros go: 120,000,000 nanoseconds become .12. The loop
    // must stop at a digit other than 0, because a fraction of zero never gets here.
    std::string frac = fmt::format(".{:09}", lt.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  append_zone(out, lt.tm);
  return out;
}

// ---- Value ----

std::string bounded_text(std::string_view text) {
  return core::keep_ends(text, kMaxText);
}

// Text within the limit is moved through without a copy; only longer text is cut.
std::string bounded_text(std::string&& text) {
  if (text.size() <= kMaxText) return std::move(text);
  return core::keep_ends(text, kMaxText);
}

// Copies of the value share one group, which is const and so cannot change under any of them.
Value::Value(Group group) : v_(std::make_shared<const Group>(std::move(group))) {}

// Writes the bare value without quoting. append_attr deals with text and groups itself before it
// would come here, so the forms for those two serve str(), where a group reads like [a=1 b=2].
void Value::append_to(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          // The longest 64-bit integers take 20 characters, sign included, so the conversion
          // cannot run out of room and its error code needs no look.
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, end);
        } else if constexpr (std::is_same_v<T, double>) {
          append_float(out, v);
        } else if constexpr (std::is_same_v<T, core::Nanoseconds>) {
          core::append_duration(out, v);
        } else {
          out += '[';
          bool first = true;
          for (const auto& member : *v) {
            if (!first) out += ' ';
            first = false;
            out += member.key;
            out += '=';
            member.value.append_to(out);
          }
          out += ']';
        }
      },
      v_);
}

std::string Value::str() const {
  std::string out;
  append_to(out);
  return out;
}

// ---- Logger ----

void Logger::log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Tested first, so that a record nobody wants costs neither a clock reading nor a copy of its
  // message.
  if (!enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, bounded_text(msg), std::move(attrs)};
  (void)handler_->handle(record);  // a failing output has nowhere to be reported
}

Logger Logger::with(std::vector<Attr> attrs) const {
  // Without a handler or without anything to add, a plain copy does and no new handler is made.
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->with_attrs(std::move(attrs)));
}

Logger Logger::with_group(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->with_group(name));
}

// ---- TextHandler ----

TextHandler::TextHandler(std::shared_ptr<Sink> out, Level min_level)
    : out_(std::make_shared<Output>()), min_level_(min_level) {
  // The sink and its mutex sit in one shared Output. The copies made by with_attrs and with_group
  // point to the same one, so their lines take turns on a single lock.
  out_->sink = std::move(out);
}

bool TextHandler::enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(min_level_);
}

std::string TextHandler::format(const Record& record) const {
  return format_line(record, bound_, prefix_);
}

Result<void> TextHandler::handle(const Record& record) {
  // Formatted before the lock is taken, so threads wait for each other only during the write.
  // Lines may therefore come out slightly out of order by their times.
  std::string line = format(record);
  std::lock_guard lock(out_->mu);
  return out_->sink->write(line);
}

std::shared_ptr<Handler> TextHandler::with_attrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  // Formatted once, here, with the prefix in force now; a group opened later does not touch these
  // pairs. Adding a=1, then opening group g and logging b=2 gives a=1 g.b=2.
  for (const auto& attr : attrs) append_attr(h->bound_, prefix_, attr);
  return h;
}

std::shared_ptr<Handler> TextHandler::with_group(std::string_view name) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (!name.empty()) {
    h->prefix_ += name;
    h->prefix_ += '.';
  }
  return h;
}

// ---- OutputSink ----

Result<void> OutputSink::write(std::string_view line) {
  // Standard error first, so a broken log file never hides a line from the console; the file
  // still gets the line when standard error is gone.
  auto console = core::write_all(STDERR_FILENO, line, "/dev/stderr");
  // When both outputs fail, the error of the file is the one returned.
  if (file_) {
    auto written = file_->write(line);
    if (!written) return core::fail(written.error());
  }
  return console;
}

// ---- QueuedSink ----

QueuedSink::QueuedSink(std::shared_ptr<Sink> inner, std::size_t max_bytes)
    : inner_(std::move(inner)), max_bytes_(max_bytes) {
  // A new thread inherits the signal mask of its creator. With everything blocked around its
  // start, the writer takes no signals meant for the process, and they go to the other threads.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    // Started in the body of the constructor, when the members it uses at once are already built.
    writer_ = std::thread([this] { run(); });
  } catch (...) {
    // The caller must get its own mask back even when the thread cannot be started.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

QueuedSink::~QueuedSink() {
  close();
}

// Success means that the line was queued, not that it was written: until the sink has finished,
// errors of the inner sink do not reach the caller.
Result<void> QueuedSink::write(std::string_view line) {
  std::unique_lock lock(mu_);
  if (finished_) return inner_->write(line);  // one at a time, under the lock
  // The bound itself may be reached: with a bound of 1000 and 950 queued, a cost of 50 is taken
  // and a cost of 60 is dropped.
  const std::size_t cost = queued_cost(line);
  // The first line always fits, however long: the bound keeps the queue from growing, it does
  // not cut long records.
  if (!queue_.empty() && queued_bytes_ + cost > max_bytes_) {
    ++dropped_;
    // The writer needs no wake-up for this: lines are dropped only while the queue holds
    // something, so it has yet to work through it and finds the count afterwards.
    ++unreported_;
    return core::fail("log output behind: line dropped");
  }
  queue_.emplace_back(line);
  queued_bytes_ += cost;
  ++queued_;
  lock.unlock();
  wake_.notify_one();
  return {};
}

// The order of the checks matters: queued lines go first, then the report of dropped ones, and
// only then the end. Closing thus still writes out what was queued.
void QueuedSink::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || unreported_ > 0 || closing_; });
    if (!queue_.empty()) {
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= queued_cost(line);
      // The lock is let go during the output, so that callers can go on queueing while it is slow.
      lock.unlock();
      (void)inner_->write(line);  // a failing output has nowhere to be reported
      lock.lock();
      // Counted only after the write, so that flush() does not return while its last line is still
      // on the way out.
      ++handed_on_;
      written_.notify_all();
      continue;
    }
    if (unreported_ > 0) {
      // The queue has run empty: the output has caught up, and the count can be told.
      Record report{std::chrono::system_clock::now(),
                    Level::warn,
                    "log lines dropped",
                    {Attr("count", std::exchange(unreported_, 0))}};
      // The count was taken and set to zero under the lock, so lines dropped during this write are
      // counted for a next report.
      lock.unlock();
      (void)inner_->write(format_line(report, {}, {}));
      lock.lock();
      continue;
    }
    // Closing with nothing left: from here on write() goes straight to inner_. Set under the
    // lock, so that no line can be queued after the last look at the queue.
    finished_ = true;
    written_.notify_all();
    return;
  }
}

// Waits for the lines queued before the call and not for later ones, so a steady stream cannot
// hold it up: with 10 queued and 7 handed on, it returns at 10 however many have come since. It
// must not be called from the inner sink's write, where the writer thread would wait for itself.
void QueuedSink::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t mark = queued_;
  written_.wait(lock, [&] { return handed_on_ >= mark || finished_; });
}

// May be called more than once and from several threads: each call returns only when the writer
// has finished. Writing afterwards is still allowed and goes directly to the inner sink.
void QueuedSink::close() {
  std::thread writer;
  {
    std::lock_guard lock(mu_);
    // Set under the lock, or the writer could test its condition just before and then sleep
    // through the wake-up.
    closing_ = true;
    writer = std::move(writer_);  // one caller joins it, any other waits for the end below
  }
  wake_.notify_one();
  if (writer.joinable()) {
    writer.join();
    return;
  }
  std::unique_lock lock(mu_);
  written_.wait(lock, [this] { return finished_; });
}

// The total since the start; reporting the dropped lines does not reset it.
std::uint64_t QueuedSink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---- RotatingWriter ----

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::new_rotating_writer(std::string path,
                                                                            std::int64_t max) {
  auto folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path and needs no folder made.
  if (!folder.empty()) TELVARO_TRY(core::make_dirs(folder, 0755));
  int fd = open_append(path);
  if (fd < 0) return core::fail(Error::from_errno(errno, "open", path));
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(path), max, fd));
}

Result<std::size_t> RotatingWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // There is no descriptor after close(), and none after a rotation that could not open the new
  // file; closed_ tells the two apart for the message.
  if (!fd_) {
    return core::fail(Error(
        fmt::format("write {}: {}", path_, closed_ ? "file already closed" : "no open log file")));
  }
  struct stat st {};
  // The size is asked of the file rather than counted, so content from earlier runs is included.
  // With a limit of 1000 and 990 bytes present, 10 more still fit and 20 cause a rotation. If the
  // size cannot be read, the line is written without rotating.
  if (::fstat(fd_.get(), &st) == 0 &&
      static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(bytes.size()) > max_) {
    // The numbered files move up from the oldest end, since the other order would overwrite .1
    // before it had become .2. A step whose file does not exist yet simply fails and is passed
    // over.
    fd_.reset();
    ::unlink((path_ + ".3").c_str());
    ::rename((path_ + ".2").c_str(), (path_ + ".3").c_str());
    ::rename((path_ + ".1").c_str(), (path_ + ".2").c_str());
    ::rename(path_.c_str(), (path_ + ".1").c_str());
    fd_.reset(open_append(path_));
    if (!fd_) return core::fail(Error::from_errno(errno, "open", path_));
  }
  TELVARO_TRY(core::write_all(fd_.get(), bytes, path_));
  return bytes.size();
}

Result<void> RotatingWriter::close() {
  std::lock_guard lock(mu_);
  if (!fd_) return core::fail(Error(fmt::format("close {}: file already closed", path_)));
  // Set before the descriptor is closed, so the writer counts as closed even when that reports an
  // error.
  closed_ = true;
  return fd_.close(path_);
}

// ---- Entry and Store ----

std::string Entry::json() const {
  std::string out;
  core::JsonWriter w(out);
  write_json(w);
  return out;
}

void Entry::write_json(core::JsonWriter& w) const {
  w.begin_object();
  w.field("time", format_time_nanos(time));
  w.field("level", level);
  w.field("message", message);
  // An entry without attributes has no such member at all, so readers must not expect an empty
  // object.
  if (!attributes.empty()) {
    w.key("attributes").begin_object();
    for (const auto& [key, value] : attributes) w.field(key, value);
    w.end_object();
  }
  w.end_object();
}

// At least one slot, because add() replaces ring_[next_] once the ring counts as full and would
// have nothing to replace in an empty one.
Store::Store(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {
  ring_.reserve(static_cast<std::size_t>(capacity_));
}

void Store::add(Record record, std::shared_ptr<const CaptureScope> scope) {
  Kept kept{std::move(record), std::move(scope)};
  std::unique_lock lock(mu_);
  if (ring_.size() < static_cast<std::size_t>(capacity_)) {
    ring_.push_back(std::move(kept));
    return;
  }
  // The replaced record is freed after the lock is let go.
  std::swap(ring_[next_], kept);
  // next_ moves on to the record that is now the oldest. With a capacity of 3, the fourth record
  // takes slot 0 and next_ becomes 1.
  next_ = (next_ + 1) % ring_.size();
  lock.unlock();
}

// Gives the newest records, oldest of them first. They are copied under a shared lock and turned
// into text after it is released, so that logging does not wait for the formatting.
std::vector<Entry> Store::list(int limit) const {
  std::vector<Kept> kept;
  {
    std::shared_lock lock(mu_);
    // A limit below 1 or above the capacity means everything kept. For slots holding records 4, 2,
    // 3 with next_ at 1, a limit of 2 reads slots 2 and 0, giving 3 and 4.
    if (limit < 1 || limit > capacity_) limit = capacity_;
    const std::size_t size = ring_.size();
    const std::size_t count = std::min(size, static_cast<std::size_t>(limit));
    kept.reserve(count);
    // ring_[next_] is the oldest once the ring is full (next_ stays 0 until then).
    for (std::size_t i = size - count; i < size; ++i) kept.push_back(ring_[(next_ + i) % size]);
  }
  std::vector<Entry> out;
  out.reserve(kept.size());
  // Each copied record goes as soon as its entry is made: a full store of long failures is
  // megabytes, and it need not be held twice.
  for (auto& [record, scope] : kept) {
    Entry& entry =
        out.emplace_back(Entry{record.time, level_name(record.level), record.message, {}});
    const std::string_view group = scope ? std::string_view(scope->group) : std::string_view();
    auto put = [&](const Attr& attr) {
      std::string key = group.empty() ? attr.key : std::string(group) + "." + attr.key;
      // A later attribute replaces an earlier one of the same key, and the record's own come after
      // those of the scope, so the record wins.
      entry.attributes.insert_or_assign(std::move(key), attr.value.str());
    };
    if (scope) {
      for (const auto& attr : scope->attrs) put(attr);
    }
    for (const auto& attr : record.attrs) put(attr);
    record = Record{};
    scope.reset();
  }
  return out;
}

// ---- CaptureHandler ----

CaptureHandler::CaptureHandler(std::shared_ptr<Handler> base, std::shared_ptr<Store> store,
                               std::shared_ptr<const CaptureScope> scope)
    : base_(std::move(base)), store_(std::move(store)), scope_(std::move(scope)) {}

bool CaptureHandler::enabled(Level level) const {
  // The base alone decides, so the store gets no record through a Logger that the base would
  // refuse.
  return base_->enabled(level);
}

Result<void> CaptureHandler::handle(const Record& record) {
  // Stored before it is passed on, so the record is kept even when the output fails.
  store_->add(record, scope_);
  return base_->handle(record);
}

std::shared_ptr<Handler> CaptureHandler::with_attrs(std::vector<Attr> attrs) const {
  // Changes go into a copy, because records already in the store still point to the old scope.
  auto scope = scope_ ? std::make_shared<CaptureScope>(*scope_) : std::make_shared<CaptureScope>();
  // Copied and not moved, since the base handler takes the same attributes on the next line.
  scope->attrs.insert(scope->attrs.end(), attrs.begin(), attrs.end());
  return std::make_shared<CaptureHandler>(base_->with_attrs(std::move(attrs)), store_,
                                          std::move(scope));
}

std::shared_ptr<Handler> CaptureHandler::with_group(std::string_view name) const {
  auto scope = scope_ ? std::make_shared<CaptureScope>(*scope_) : std::make_shared<CaptureScope>();
  // Nested groups join with dots: "a" and then "b" gives "a.b".
  if (!scope->group.empty()) scope->group += '.';
  scope->group += name;
  return std::make_shared<CaptureHandler>(base_->with_group(name), store_, std::move(scope));
}

}  // namespace telvaro::logging
