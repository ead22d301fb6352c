/*
 * Checks how the server and the helper program talk: first the frames on the socket, then the JSON
 * inside them. The frame tests hold both ends of a socket pair in this process. Well-formed frames
 * go through write_frame(), while malformed ones are put together with header() and sent byte by
 * byte, because write_frame() refuses some of them. A truncated stream is recognised only once the
 * sender has closed, so the tests reset the sending end before reading one. The request and answer
 * tests need no socket and turn values into text and back.
 */
#include "mediahelper/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace telvaro::mediahelper {
namespace {

// Each end closes itself on destruction; a test resets one early to show the other an ended
// connection.
struct Pair {
  core::Fd a;
  core::Fd b;
};

Pair socket_pair() {
  // A Unix socket is needed to pass descriptors. As a stream it keeps no message boundaries, which
  // is why each frame starts with its length.
  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {core::Fd(fds[0]), core::Fd(fds[1])};
}

// Returns void because ASSERT_TRUE requires it. A failure leaves only this function, and the
// calling test runs on.
void send_raw(int socket, std::string_view bytes) {
  ASSERT_TRUE(core::write_all(socket, bytes, "socket"));
}

// The length as four bytes, the lowest first: 1048577 is 0x100001 and becomes 01 00 10 00.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
          static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
}

// How many descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  // Reading the directory opens a descriptor that is counted too. It is in each count alike, so
  // differences between two counts are right.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Sends `count` descriptors with one byte of `bytes` attached, the rest after.
void send_with_descriptors(int socket, std::string_view bytes, std::size_t count) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Room for 32 descriptors, so `count` must not exceed that; the largest case below sends 30.
  std::array<char, CMSG_SPACE(sizeof(int) * 32)> control{};
  // A stream socket delivers descriptors only along with data, so `bytes` must not be empty.
  // Sending a single byte ties them to the first byte of the length.
  iovec part{const_cast<char*>(bytes.data()), 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  // Narrowed from the whole buffer to what `count` needs. CMSG_SPACE includes the padding after
  // the data, while CMSG_LEN below leaves it out, and the kernel works out the number of
  // descriptors from the latter.
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), 1);
  // The message in flight keeps its own references, so closing these does not affect the receiver,
  // and only what the reader opens can change the count later.
  for (int fd : fds) ::close(fd);
  send_raw(socket, bytes.substr(1));
}

TEST(MediaFrames, CarryTextAndDescriptorsInOrderAndEndCleanly) {
  auto [server, helper] = socket_pair();
  testing::TempDir dir;
  const std::string path = dir.write("video.mkv", "the video's bytes");
  core::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);

  // This frame and the next are small enough for the socket's buffer, so they can be written
  // before anyone reads.
  ASSERT_TRUE(write_frame(server.get(), R"({"op":"hello"})"));
  const int one[] = {file.get()};
  ASSERT_TRUE(write_frame(server.get(), R"({"op":"probe"})", one));
  // A frame near the limit arrives whole although the socket takes it in many parts.
  std::string big = R"({"pad":")" + std::string(kMaxFrame - 10, 'x') + R"("})";
  ASSERT_EQ(big.size(), kMaxFrame);
  // Needs its own thread: the socket cannot hold the whole frame, and the writer waits until the
  // reader below takes some of it.
  std::thread writer([&] { ASSERT_TRUE(write_frame(server.get(), big)); });

  auto hello = read_frame(helper.get());
  // Two levels are checked: the outer one is empty on an error, the inner one when the connection
  // ended between frames.
  ASSERT_TRUE(hello && *hello) << (hello ? "end" : hello.error().message());
  EXPECT_EQ((*hello)->json, R"({"op":"hello"})");
  EXPECT_TRUE((*hello)->descriptors.empty());

  auto probe = read_frame(helper.get());
  ASSERT_TRUE(probe && *probe);
  EXPECT_EQ((*probe)->json, R"({"op":"probe"})");
  ASSERT_EQ((*probe)->descriptors.size(), 1u);
  // The descriptor received reads the same file, and does not leak into programs started later.
  std::array<char, 64> buffer{};
  // Reads at offset 0 explicitly, as a passed descriptor shares its file position with the
  // sender's. The text has 17 bytes.
  EXPECT_EQ(::pread((*probe)->descriptors[0].get(), buffer.data(), buffer.size(), 0), 17);
  EXPECT_EQ(std::string(buffer.data(), 17), "the video's bytes");
  EXPECT_EQ(::fcntl((*probe)->descriptors[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto large = read_frame(helper.get());
  // Joined only after the read; the other way round, both sides would wait for each other.
  writer.join();
  ASSERT_TRUE(large && *large);
  EXPECT_EQ((*large)->json, big);

  // Closed between two frames, which is a normal end: the read succeeds and holds no frame. The
  // same close inside a frame is an error, as the cases further down show.
  server.reset();
  auto end = read_frame(helper.get());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(MediaFrames, WriterRefusesWhatTheReaderWouldRefuse) {
  auto [a, b] = socket_pair();
  auto too_big = write_frame(a.get(), std::string(kMaxFrame + 1, ' '));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is(core::ErrorKind::too_large));
  EXPECT_EQ(too_big.error().message(), "media helper: frame of 1048577 bytes is larger than 1 MiB");
  // The same descriptor 17 times, since only their number matters here.
  std::vector<int> many(kMaxDescriptors + 1, a.get());
  EXPECT_FALSE(write_frame(a.get(), "{}", many));
  // A write to a closed peer fails instead of killing the writer with SIGPIPE.
  b.reset();
  auto closed = write_frame(a.get(), "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "media helper: write: broken pipe");
}

// Each broken stream fails the read with its sentence, and the descriptors that came with it are
// closed, never left open in the reader.
TEST(MediaFrames, BadFramesFailAndCloseTheirDescriptors) {
  // `bytes` is the raw stream with its length header, sent with `descriptors` open files. An empty
  // `message` leaves the wording open and asks only for some text.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t descriptors;
    const char* message;
  };
  // A header may promise more than follows: header(10) with "{}" announces ten bytes and brings
  // two. The two-byte header is built with an explicit length because its zero byte would
  // otherwise end the string.
  const std::vector<Case> cases{
      {"length beyond the limit", header(kMaxFrame + 1) + "{}", 2,
       "media helper: frame of 1048577 bytes is larger than 1 MiB"},
      {"length of 4 GiB - 1", header(0xffffffffu), 1,
       "media helper: frame of 4294967295 bytes is larger than 1 MiB"},
      {"header cut short", std::string("\x02\x00", 2), 1,
       "media helper: the connection ended inside a frame"},
      {"body cut short", header(10) + "{}", 3, "media helper: the connection ended inside a frame"},
      {"not JSON", header(5) + "{oops", 1, ""},
      {"JSON but not an object", header(7) + "[1,2,3]", 1,
       "media helper: frame is not a JSON object"},
      {"empty frame", header(0) + "", 1, ""},
      {"too many descriptors", header(2) + "{}", kMaxDescriptors + 1,
       "media helper: a frame came with more than 16 descriptors"},
      {"far too many descriptors", header(2) + "{}", 30,
       "media helper: a frame came with more than 16 descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since the sender is closed and the stream cannot be used again. It
    // is opened before the count, so both ends are in `before`.
    auto [a, b] = socket_pair();
    const std::size_t before = open_descriptors();
    send_with_descriptors(a.get(), c.bytes, c.descriptors);
    // Without this the reader of a shortened frame would wait for the missing bytes instead of
    // seeing the end.
    a.reset();
    // The failed result is still alive when the descriptors are counted, so read_frame() must have
    // closed them itself by the time it returned.
    auto frame = read_frame(b.get());
    ASSERT_FALSE(frame);
    if (*c.message != '\0') {
      EXPECT_EQ(frame.error().message(), c.message);
    }
    EXPECT_FALSE(frame.error().message().empty());
    // `a` is closed now: one descriptor fewer than before the case sent.
    EXPECT_EQ(open_descriptors(), before - 1);
  }
}

TEST(MediaRequests, ReadBackWhatIsWritten) {
  // The stills request includes the lowest position, 0, and the highest, kLatestPosition. The
  // fractions .5 and .125 are exact in binary, so the positions can be compared for equality.
  const std::vector<Request> requests{{Op::hello, {}, 0},
                                      {Op::probe, {}, 0},
                                      {Op::stills, {12.5, 25, 0, 3600.125, kLatestPosition}, 320}};
  for (const auto& r : requests) {
    const std::string json = request_json(r);
    auto back = parse_request(json);
    ASSERT_TRUE(back) << json << ": " << back.error().message();
    EXPECT_EQ(back->op, r.op);
    EXPECT_EQ(back->positions, r.positions);
    EXPECT_EQ(back->width, r.width);
    EXPECT_EQ(descriptors_needed(*back), descriptors_needed(r));
  }
  EXPECT_EQ(request_json({Op::stills, {12.5, 25}, 320}),
            R"({"op":"stills","positions":[12.5,25],"width":320})");
  // One descriptor for the video and one for each of the three positions.
  EXPECT_EQ(descriptors_needed({Op::stills, {1, 2, 3}, 320}), 4u);
}

TEST(MediaRequests, MalformedRequestsFail) {
  // Several values sit at a limit: 16 positions plus the video would need 17 descriptors where a
  // frame carries 16, 1e400 is too large for a double, and -4294967296 does not fit in 32 bits.
  for (const char* json : {
           R"({})",
           R"({"op":1})",
           R"({"op":"transcode"})",
           R"([{"op":"hello"}])",
           R"({"op":"stills","width":320})",
           R"({"op":"stills","positions":[],"width":320})",
           R"({"op":"stills","positions":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"width":320})",
           R"({"op":"stills","positions":["1"],"width":320})",
           R"({"op":"stills","positions":[-1],"width":320})",
           R"({"op":"stills","positions":[1e400],"width":320})",
           R"({"op":"stills","positions":[1000000000.5],"width":320})",
           R"({"op":"stills","positions":[1]})",
           R"({"op":"stills","positions":[1],"width":0})",
           R"({"op":"stills","positions":[1],"width":320.5})",
           R"({"op":"stills","positions":[1],"width":8193})",
           R"({"op":"stills","positions":[1],"width":-4294967296})",
           "{\"op\":\"hello\"",
       }) {
    SCOPED_TRACE(json);
    auto r = parse_request(json);
    EXPECT_FALSE(r);
    // error() may be asked for only when there is one, so a request accepted by mistake is
    // reported above and skipped here.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(MediaAnswers, ReadBackWhatIsWritten) {
  auto hello = parse_answer(
      hello_answer({{"libavcodec", "59.37.100"}, {"libavformat", "59.27.100"}}), Op::hello);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_TRUE(hello->ok);
  EXPECT_EQ(hello->versions, (std::vector<std::pair<std::string, std::string>>{
                                 {"libavcodec", "59.37.100"}, {"libavformat", "59.27.100"}}));

  const std::string report =
      R"({"format":{"format_name":"matroska,webm","duration":"2.000000"},"streams":[{"index":0,)"
      R"("tags":{"title":"A \u0026 \u003cB\u003e"}}]})";
  auto probe = parse_answer(probe_answer(report), Op::probe);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_TRUE(probe->ok);
  // The same report, its members in name order (which the report's reader does not mind).
  EXPECT_EQ(
      probe->report,
      R"({"format":{"duration":"2.000000","format_name":"matroska,webm"},"streams":[{"index":0,)"
      R"("tags":{"title":"A \u0026 \u003cB\u003e"}}]})");

  // A successful answer for stills carries no data; the images went to the descriptors sent with
  // the request.
  auto stills = parse_answer(ok_answer(), Op::stills);
  ASSERT_TRUE(stills);
  EXPECT_TRUE(stills->ok);

  auto failed = parse_answer(error_answer("Invalid data found when processing input"), Op::probe);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "Invalid data found when processing input");
}

TEST(MediaAnswers, MalformedAnswersFail) {
  // The op belongs to the case because it decides what a successful answer must hold: "ok" alone
  // is refused for hello, which needs versions, and for probe, which needs a report.
  struct Case {
    const char* json;
    Op op;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", Op::hello},
           {R"({"ok":"yes"})", Op::stills},
           {R"({"ok":false})", Op::probe},
           {R"({"ok":false,"error":""})", Op::probe},
           {R"({"ok":false,"error":7})", Op::probe},
           {R"({"ok":true})", Op::hello},
           {R"({"ok":true,"versions":{"libavformat":59}})", Op::hello},
           {R"({"ok":true})", Op::probe},
           {R"({"ok":true,"report":"{}"})", Op::probe},
           {R"("ok")", Op::stills},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_FALSE(parse_answer(c.json, c.op));
  }
}

}  // namespace
}  // namespace telvaro::mediahelper
