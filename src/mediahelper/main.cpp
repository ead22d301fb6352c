// telvaro-media: the server's media helper. It reads requests from descriptor 3 (one end of a
// Unix socket the server made) until the server closes it, and answers each in turn: the
// libraries' versions, the ffprobe-shaped report of a video, or preview images of it. Every
// file comes as a descriptor with its request; the helper opens no path of its own.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "mediahelper/input.hpp"
#include "mediahelper/probe.hpp"
#include "mediahelper/protocol.hpp"
#include "mediahelper/stills.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace telvaro::mediahelper {
namespace {

constexpr int kSocket = 3;

std::string version_text(unsigned version) {
  return fmt::format("{}.{}.{}", AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version),
                     AV_VERSION_MICRO(version));
}

std::string answer(const Request& request, std::vector<core::Fd> descriptors) {
  if (descriptors.size() != descriptors_needed(request)) {
    return error_answer(fmt::format("media helper: the request needs {} descriptors, came with {}",
                                    descriptors_needed(request), descriptors.size()));
  }
  ErrorLog::begin();
  switch (request.op) {
    case Op::hello:
      return hello_answer({{"libavcodec", version_text(avcodec_version())},
                           {"libavformat", version_text(avformat_version())},
                           {"libavutil", version_text(avutil_version())},
                           {"libswscale", version_text(swscale_version())}});
    case Op::probe: {
      auto input = Input::open(std::move(descriptors[0]));
      if (!input) return error_answer(input.error().message());
      std::string reply = probe_answer(probe_report(**input));
      // As ffprobe's report is bounded, so is this one (thousands of chapters, say): the file
      // fails and the helper goes on.
      if (reply.size() > kMaxFrame) {
        return error_answer(fmt::format("report larger than {} MiB", kMaxFrame / (1024 * 1024)));
      }
      return reply;
    }
    case Op::stills: {
      core::Fd video = std::move(descriptors[0]);
      descriptors.erase(descriptors.begin());
      auto made = make_stills(std::move(video), request.positions, request.width, descriptors);
      if (!made) return error_answer(made.error().message());
      return ok_answer();
    }
  }
  return error_answer("media helper: unknown request");
}

int serve() {
  struct stat st {};
  if (::fstat(kSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr,
                 "telvaro-media: the server starts this program with its socket as descriptor 3, "
                 "which is not one here\n");
    return 2;
  }
  for (;;) {
    auto frame = read_frame(kSocket);
    if (!frame) {
      std::fprintf(stderr, "telvaro-media: %s\n", frame.error().message().c_str());
      return 1;
    }
    if (!*frame) return 0;  // the server closed its end: done
    auto request = parse_request((*frame)->json);
    // A request that cannot be read is answered, so the server learns why; the helper goes on.
    const std::string reply = request ? answer(*request, std::move((*frame)->descriptors))
                                      : error_answer(request.error().message());
    if (auto sent = write_frame(kSocket, reply); !sent) {
      std::fprintf(stderr, "telvaro-media: %s\n", sent.error().message().c_str());
      return 1;
    }
  }
}

}  // namespace
}  // namespace telvaro::mediahelper

int main() {
  // The helper never needs more rights than it started with, nor gains them by exec.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("telvaro-media: prctl(PR_SET_NO_NEW_PRIVS)");
    return 1;
  }
  // A closed socket shows as a failed write, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  av_log_set_callback(&telvaro::mediahelper::ErrorLog::callback);
  return telvaro::mediahelper::serve();
}
