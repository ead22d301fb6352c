// The wire to the media helper: the frame reader over a real socket (with descriptors beside
// the bytes), and the request and answer decoders of both sides.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "mediahelper/protocol.hpp"

namespace {

using namespace telvaro;
using namespace telvaro::mediahelper;

// The lowest free descriptor number: the same after every input, or a descriptor was left open.
int lowest_free() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

void check_request(std::string_view json) {
  auto request = parse_request(json);
  if (!request) {
    if (request.error().message().empty()) fuzz::fail("a request failed without a sentence");
    return;
  }
  // What was read is written back as a request that reads the same.
  auto again = parse_request(request_json(*request));
  if (!again || again->op != request->op || again->positions != request->positions ||
      again->width != request->width) {
    fuzz::fail("a request does not read back as itself");
  }
  if (request->op == Op::stills &&
      (request->positions.empty() || request->positions.size() > kMaxPositions ||
       request->width < 1 || request->width > kMaxWidth)) {
    fuzz::fail("a stills request outside its bounds was taken");
  }
  for (double p : request->positions) {
    if (!(p >= 0 && p <= kLatestPosition)) fuzz::fail("a position outside its bounds was taken");
  }
}

void check_answer(std::string_view json) {
  for (Op op : {Op::hello, Op::probe, Op::stills}) {
    auto answer = parse_answer(json, op);
    if (!answer) continue;
    if (!answer->ok && answer->error.empty()) fuzz::fail("a failed answer without its sentence");
    if (!answer->ok) {
      auto again = parse_answer(error_answer(answer->error), op);
      if (!again || again->error != answer->error) fuzz::fail("an error does not read back");
    } else if (op == Op::hello) {
      auto again = parse_answer(hello_answer(answer->versions), op);
      if (!again || again->versions != answer->versions) fuzz::fail("versions do not read back");
    } else if (op == Op::probe) {
      auto again = parse_answer(probe_answer(answer->report), op);
      if (!again || again->report != answer->report) fuzz::fail("a report does not read back");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int baseline = lowest_free();
  const auto input = fuzz::text(data, size);

  // The whole input as one request and as one answer.
  check_request(input);
  check_answer(input);

  // The input as the bytes on the socket, with the first byte saying how many descriptors
  // come with them.
  if (size > 0) {
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
      fuzz::fail("no socket pair");
    }
    core::Fd writer(pair[0]);
    core::Fd reader(pair[1]);
    const std::size_t count = data[0] % 20;
    std::string_view bytes = input.substr(1);
    std::array<int, 20> fds{};
    for (std::size_t i = 0; i < count; ++i) fds[i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::array<char, CMSG_SPACE(sizeof(int) * 20)> control{};
    char nothing = 0;
    iovec part{bytes.empty() ? &nothing : const_cast<char*>(bytes.data()), 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (count > 0) {
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * count);
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
    }
    if (!bytes.empty() || count > 0) {
      if (::sendmsg(writer.get(), &message, MSG_NOSIGNAL) != 1) fuzz::fail("sendmsg failed");
      if (bytes.size() > 1 && !core::write_all(writer.get(), bytes.substr(1), "socket")) {
        fuzz::fail("write failed");
      }
    }
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
    writer.reset();
    for (;;) {
      auto frame = read_frame(reader.get());
      if (!frame || !*frame) break;
      if ((*frame)->json.size() > kMaxFrame || (*frame)->descriptors.size() > kMaxDescriptors) {
        fuzz::fail("a frame beyond its bounds was taken");
      }
      check_request((*frame)->json);
      check_answer((*frame)->json);
    }
  }
  if (lowest_free() != baseline) fuzz::fail("a descriptor was left open");
  return 0;
}
