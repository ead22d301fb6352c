/*
 * Carries requests and answers over a Unix socket as frames: a four-byte little-endian length,
 * then that many bytes of JSON, with descriptors travelling beside the bytes as ancillary data.
 * write_frame and read_frame move whole frames; the functions after them build and check the JSON
 * for both ends, so a change to a builder needs the same change in its parser. Nothing is
 * remembered between calls, so a socket must stand at the start of a frame whenever one is read or
 * written. Sizes and counts are checked before they are acted on, and descriptors that arrive are
 * owned at once, so an early return closes them.
 */
#include "mediahelper/protocol.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace telvaro::mediahelper {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kHeader = 4;
// Sizes the control buffer for receiving; the number a frame may bring is the separate
// kMaxDescriptors.
constexpr std::size_t kMostPerMessage = 253;
// Values in one frame: every value takes at least one byte of its text.
constexpr core::JsonLimits kLimits{kMaxFrame, 64};

// For content that breaks the protocol; frames over a limit are reported as too_large instead.
core::Error bad_frame(std::string message) {
  return core::Error("media helper: " + std::move(message), core::ErrorKind::invalid);
}

// Takes the descriptors out of a message's ancillary data into `out`, every one of them, so
// none stays open unowned whatever the frame turns out to be. Too many is a failure.
void take_descriptors(msghdr& message, std::vector<core::Fd>& out, bool& too_many) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the aligned header as well, and CMSG_LEN(0) is exactly that header, so with
    // three descriptors 12 bytes remain and count is 3.
    const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
    const std::size_t count = bytes / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      // Copied with memcpy because CMSG_DATA need not be aligned for an int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      out.emplace_back(fd);
    }
  }
  // `out` gathers the descriptors of a whole frame, header and body together, so the limit applies
  // to their sum. MSG_CTRUNC means that some did not fit and were dropped. The flag is set here
  // but not cleared, so an earlier excess is not lost on the next call.
  if (out.size() > kMaxDescriptors || (message.msg_flags & MSG_CTRUNC) != 0) too_many = true;
}

// Fills `buffer` from the socket. Returns the bytes read: fewer than asked only at the end of
// the stream.
core::Result<std::size_t> read_into(int socket, char* buffer, std::size_t size,
                                    std::vector<core::Fd>& descriptors, bool& too_many) {
  std::size_t done = 0;
  // Room for the most descriptors one message can carry (the kernel's SCM_MAX_FD), so every
  // one that came is taken and closed here, however many more than allowed they are, rather
  // than left to the kernel's truncation (which an emulator may not copy).
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMostPerMessage)> control{};
  // With a size of 0 the socket is not touched and the result is 0.
  while (done < size) {
    iovec part{buffer + done, size - done};
    // Built anew on each pass, because recvmsg overwrites the control length and the flags.
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_CMSG_CLOEXEC marks the descriptors close-on-exec as they arrive, leaving no moment in
    // which an exec could inherit them.
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::from_errno(errno, "media helper: read"));
    }
    // Comes before the test for the end of the stream, so whatever the message carried has an
    // owner before the loop is left.
    take_descriptors(message, descriptors, too_many);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The pointer leads into `object` and is valid only as long as that document lives; null means
// that the key is absent.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// `what` names the text in the error message, such as "request" or "answer". Callers may look up
// members directly, since success means that the document is an object.
core::Result<Json> parse_object(std::string_view json, std::string_view what) {
  auto doc = core::read_json(json, kLimits);
  if (!doc) return core::fail(doc.error().wrap(fmt::format("media helper: {}", what)));
  if (!doc->is_object()) {
    return core::fail(bad_frame(fmt::format("{} is not a JSON object", what)));
  }
  return std::move(*doc);
}

}  // namespace

core::Result<std::size_t> frame_length(std::span<const unsigned char, 4> header) {
  // Assembled by shifts, so the machine's own byte order does not matter: the bytes 10 01 00 00
  // (hex) give 272. The casts come first because a high byte of 0x80 or more, shifted by 24 as an
  // int, would reach the sign bit.
  const std::uint32_t length =
      static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
      (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  // Refused here, before read_frame allocates a buffer of the length the peer announced.
  if (length > kMaxFrame) {
    return core::fail(fmt::format("media helper: frame of {} bytes is larger than {} MiB", length,
                                  kMaxFrame / (1024 * 1024)),
                      core::ErrorKind::too_large);
  }
  return length;
}

// Both limits are checked before the first byte goes out, so a refused frame leaves the stream
// usable. A failed sendmsg may leave part of a frame behind, after which the connection cannot
// carry another. The descriptors are only borrowed: the receiver gets duplicates and the caller
// still has to close its own.
core::Result<void> write_frame(int socket, std::string_view json,
                               std::span<const int> descriptors) {
  if (json.size() > kMaxFrame) {
    return core::fail(fmt::format("media helper: frame of {} bytes is larger than {} MiB",
                                  json.size(), kMaxFrame / (1024 * 1024)),
                      core::ErrorKind::too_large);
  }
  if (descriptors.size() > kMaxDescriptors) {
    return core::fail(fmt::format("media helper: {} descriptors are more than {}",
                                  descriptors.size(), kMaxDescriptors),
                      core::ErrorKind::too_large);
  }
  const auto length = static_cast<std::uint32_t>(json.size());
  const std::array<char, kHeader> header{
      static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
      static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxDescriptors)> control{};

  // iovec has no const form; sendmsg only reads from these buffers.
  std::array<iovec, 2> parts{iovec{const_cast<char*>(header.data()), header.size()},
                             iovec{const_cast<char*>(json.data()), json.size()}};
  std::size_t first = 0;  // the first part not yet sent whole
  bool descriptors_sent = descriptors.empty();
  while (first < parts.size()) {
    msghdr message{};
    message.msg_iov = &parts[first];
    message.msg_iovlen = parts.size() - first;
    if (!descriptors_sent) {
      // The descriptors ride with the first byte, so the reader has them with the header.
      message.msg_control = control.data();
      // Covers the descriptors actually sent, not the whole buffer, which has room for
      // kMaxDescriptors.
      message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here, whatever the process does about
    // SIGPIPE.
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::from_errno(errno, "media helper: write"));
    }
    // Ancillary data goes with the first successful send even if that send was partial; attaching
    // it again would hand the reader every descriptor twice.
    descriptors_sent = true;
    auto left = static_cast<std::size_t>(n);
    // Skips the parts that went out whole, then moves into the one that was cut. With 10 bytes of
    // JSON and n of 6, the header takes 4, and the JSON part advances by 2 with 8 left. An empty
    // JSON part is passed over as well, since 0 >= 0.
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// Has three outcomes: a frame, nullopt when the peer closed between frames, or an error. After an
// error the stream may stand in the middle of a frame, so the socket should not be read further;
// the helper's serve loop exits then.
core::Result<std::optional<Frame>> read_frame(int socket) {
  Frame frame;
  bool too_many = false;
  std::array<unsigned char, kHeader> header{};
  const std::size_t got = TELVARO_TRY(read_into(socket, reinterpret_cast<char*>(header.data()),
                                                header.size(), frame.descriptors, too_many));
  if (too_many) {
    return core::fail(
        fmt::format("media helper: a frame came with more than {} descriptors", kMaxDescriptors),
        core::ErrorKind::too_large);
  }
  // Zero bytes with descriptors attached is not a clean end, and falls through to the error below.
  if (got == 0 && frame.descriptors.empty()) return std::nullopt;
  if (got < header.size()) return core::fail(bad_frame("the connection ended inside a frame"));
  const std::size_t length = TELVARO_TRY(frame_length(header));
  frame.json.resize(length);
  // Passes the same vector and flag as for the header, so descriptors that arrive with the body
  // join the frame and count toward its limit.
  const std::size_t body =
      TELVARO_TRY(read_into(socket, frame.json.data(), length, frame.descriptors, too_many));
  if (too_many) {
    return core::fail(
        fmt::format("media helper: a frame came with more than {} descriptors", kMaxDescriptors),
        core::ErrorKind::too_large);
  }
  if (body < length) return core::fail(bad_frame("the connection ended inside a frame"));
  // The parsed document is dropped; this is only a check, and parse_request or parse_answer parses
  // the text again. Text that fails here is a read error, which ends the helper, while a
  // well-formed object with bad members is answered with an error.
  TELVARO_TRY(parse_object(frame.json, "frame"));
  return std::optional<Frame>(std::move(frame));
}

// The counterpart of parse_request. It checks no ranges itself, so a request outside the limits is
// refused only by the reader.
std::string request_json(const Request& request) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  switch (request.op) {
    case Op::hello:
      w.field("op", "hello");
      break;
    case Op::probe:
      w.field("op", "probe");
      break;
    case Op::stills:
      w.field("op", "stills");
      w.key("positions").array(request.positions, [](core::JsonWriter& a, double p) {
        a.value(p);
      });
      w.field("width", static_cast<std::int64_t>(request.width));
      break;
  }
  w.end_object();
  return out;
}

std::size_t descriptors_needed(const Request& request) {
  switch (request.op) {
    case Op::hello:
      return 0;
    case Op::probe:
      return 1;
    case Op::stills:
      // The video comes first, followed by one descriptor for each position, so three positions
      // need four. The helper compares this count with what arrived before it touches any
      // descriptor.
      return 1 + request.positions.size();
  }
  return 0;
}

// Members that an op does not use are ignored. On success a stills request has 1 to kMaxPositions
// positions, each in range, and a width that fits, so later code need not check them again.
core::Result<Request> parse_request(std::string_view json) {
  const Json doc = TELVARO_TRY(parse_object(json, "request"));
  Request request;
  const Json* op = member(doc, "op");
  if (op == nullptr || !op->is_string()) return core::fail(bad_frame("request without an op"));
  const auto& name = op->get_ref<const std::string&>();
  if (name == "hello") {
    request.op = Op::hello;
  } else if (name == "probe") {
    request.op = Op::probe;
  } else if (name == "stills") {
    request.op = Op::stills;
    const Json* positions = member(doc, "positions");
    if (positions == nullptr || !positions->is_array() || positions->empty() ||
        positions->size() > kMaxPositions) {
      return core::fail(
          bad_frame(fmt::format("stills request needs 1 to {} positions", kMaxPositions)));
    }
    for (const Json& p : *positions) {
      if (!p.is_number()) return core::fail(bad_frame("stills position is not a number"));
      const double seconds = p.get<double>();
      // Written as a negated range test so that a NaN, for which every comparison is false, would
      // be refused too.
      if (!(seconds >= 0 && seconds <= kLatestPosition)) {
        return core::fail(bad_frame(fmt::format("stills position {} is out of range", p.dump())));
      }
      request.positions.push_back(seconds);
    }
    const Json* width = member(doc, "width");
    // The type test must come first, because get throws on a value that is not a number. A width
    // of 320.0 is refused as not an integer, and an unsigned value beyond int64_t turns negative
    // and fails the lower bound.
    if (width == nullptr || !width->is_number_integer() || width->get<std::int64_t>() < 1 ||
        width->get<std::int64_t>() > kMaxWidth) {
      return core::fail(
          bad_frame(fmt::format("stills request needs a width from 1 to {}", kMaxWidth)));
    }
    // Narrowed only after the 64-bit comparison; done earlier, 4294967297 would have become 1 and
    // passed.
    request.width = static_cast<std::int32_t>(width->get<std::int64_t>());
  } else {
    return core::fail(bad_frame(fmt::format("unknown op {}", core::json_string(name))));
  }
  return request;
}

// `error` must not be empty, because parse_answer rejects a failed answer without a text.
std::string error_answer(std::string_view error) {
  std::string out;
  core::JsonWriter(out).begin_object().field("ok", false).field("error", error).end_object();
  return out;
}

std::string ok_answer() {
  return R"({"ok":true})";
}

std::string hello_answer(const std::vector<std::pair<std::string, std::string>>& versions) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().field("ok", true).key("versions").begin_object();
  for (const auto& [name, version] : versions) w.field(name, version);
  // Closes the versions object first, then the answer around it.
  w.end_object().end_object();
  return out;
}

// The report goes in as raw text without being checked, so it must already be one complete JSON
// object. The wrapper adds a few bytes, which is why the helper measures the finished answer
// against kMaxFrame.
std::string probe_answer(std::string_view report) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().field("ok", true).key("report").raw(report).end_object();
  return out;
}

// An answer does not say which op it belongs to, so the caller passes the op it sent. A failure
// reported by the helper is a successful parse with ok false and the error text filled in; an
// error result means that the answer itself was malformed. For stills, ok alone is enough.
core::Result<Answer> parse_answer(std::string_view json, Op op) {
  const Json doc = TELVARO_TRY(parse_object(json, "answer"));
  Answer answer;
  const Json* ok = member(doc, "ok");
  if (ok == nullptr || !ok->is_boolean()) return core::fail(bad_frame("answer without ok"));
  answer.ok = ok->get<bool>();
  if (!answer.ok) {
    const Json* error = member(doc, "error");
    if (error == nullptr || !error->is_string() || error->get_ref<const std::string&>().empty()) {
      return core::fail(bad_frame("failed answer without an error"));
    }
    answer.error = error->get<std::string>();
    return answer;
  }
  if (op == Op::hello) {
    const Json* versions = member(doc, "versions");
    if (versions == nullptr || !versions->is_object()) {
      return core::fail(bad_frame("hello answer without versions"));
    }
    for (const auto& [name, version] : versions->items()) {
      if (!version.is_string()) return core::fail(bad_frame("hello answer: a version is no text"));
      answer.versions.emplace_back(name, version.get<std::string>());
    }
  } else if (op == Op::probe) {
    const Json* report = member(doc, "report");
    if (report == nullptr || !report->is_object()) {
      return core::fail(bad_frame("probe answer without a report"));
    }
    // Serialized again from the parsed document, so the text need not match the received bytes.
    answer.report = core::to_wire_json(*report);
  }
  return answer;
}

}  // namespace telvaro::mediahelper
