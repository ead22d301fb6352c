// The steps of a connection (head, body, 100-continue, handler, reply by pieces and by direct
// file runs) over a stream in memory that fails at a chosen operation: every failure ends the
// connection with a cut-short copy of what a whole exchange sends, and gives back what the
// requests took (large-body turns, places on the lookup queue, files).

#include "web/http/session.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <regex>

#include "support/temp_dir.hpp"
#include "web/http/fileserve.hpp"
#include "web/http/router.hpp"

namespace telvaro::web::http::detail {
namespace {

using namespace std::chrono_literals;
namespace test = boost::beast::test;

// A connection in memory. Direct writes (the head sent at once, file runs) move at most
// `direct_limit` bytes each, as a socket with a full buffer takes fewer than asked; the
// time limits are the stream's business in the network and are not kept here.
class MemoryTransport {
 public:
  MemoryTransport(test::stream& stream, std::size_t direct_limit, int& writable_waits)
      : stream_(&stream), direct_limit_(direct_limit), writable_waits_(&writable_waits) {}

  test::stream& stream() { return *stream_; }
  void expires_after(std::chrono::milliseconds) {}
  void expires_at(std::chrono::steady_clock::time_point) {}
  void expires_never() {}
  void shutdown_send() { stream_->close(); }
  void close() { stream_->close(); }

  bool direct() { return true; }
  std::size_t send_now(std::string_view bytes, bool /*more*/) {
    boost::system::error_code ec;
    const std::size_t n =
        stream_->write_some(net::buffer(bytes.data(), std::min(bytes.size(), direct_limit_)), ec);
    return ec ? 0 : n;
  }
  ssize_t send_file(int fd, off_t& offset, std::size_t want) {
    std::string piece(std::min(want, direct_limit_), '\0');
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), offset);
    if (got <= 0) return got;
    boost::system::error_code ec;
    const std::size_t n =
        stream_->write_some(net::buffer(piece.data(), static_cast<std::size_t>(got)), ec);
    if (ec) {
      errno = EPIPE;
      return -1;
    }
    offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
  }
  net::awaitable<bool> writable(std::chrono::milliseconds) {
    ++*writable_waits_;
    co_return true;
  }
  // Keeps the request's source while its handler runs, as the network's watch does.
  void watch_peer(std::shared_ptr<core::CancelSource> gone) { watched_ = std::move(gone); }
  void stop_watching() { watched_.reset(); }

 private:
  test::stream* stream_;
  std::size_t direct_limit_;
  int* writable_waits_;
  std::shared_ptr<core::CancelSource> watched_;
};

// The replies in `wire`, in order: status and body (by Content-Length; none for 1xx).
std::vector<std::pair<int, std::string>> replies(std::string_view wire) {
  std::vector<std::pair<int, std::string>> out;
  while (!wire.empty()) {
    const auto end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    const std::string head(wire.substr(0, end));
    wire.remove_prefix(end + 4);
    const int status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    std::smatch m;
    if (status >= 200 && std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) {
      length = std::stoul(m[1]);
    }
    out.emplace_back(status, std::string(wire.substr(0, length)));
    wire.remove_prefix(std::min(length, wire.size()));
  }
  return out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// The most bytes one operation moves.
struct Sizes {
  std::size_t direct = 64 * 1024;                            // a direct write
  std::size_t io = std::numeric_limits<std::size_t>::max();  // a read or a write of the stream
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    for (int i = 0; file_content_.size() < 300000; ++i) {
      file_content_ += static_cast<char>('a' + (i * 7) % 26);
    }
    file_ = dir_.write("video.bin", file_content_);
    router_.handle("GET", "/hello", [](Request&) { return Response::text(200, "hello"); },
                   {.inline_ok = true});
    router_.handle("POST", "/echo",
                   [](Request& r) {
                     Response res;
                     res.body = r.body;
                     return res;
                   },
                   {.body_limit = 1 << 20});
    router_.handle("GET", "/file", [this](Request&) {
      auto file = open_file(file_);
      const std::uint64_t size = file->size();
      Response res;
      res.source = FileBody::range(file->release(), 0, size);
      return res;
    });
    // Text pieces around a range of the file, as a reply of several ranges has them.
    router_.handle("GET", "/pieces", [this](Request&) {
      Response res;
      res.source = std::make_unique<FileBody>(
          open_file(file_)->release(),
          std::vector<FileBody::Piece>{
              {.text = "<"}, {.text = "", .offset = 1000, .length = 70000}, {.text = ">"}});
      return res;
    });
    router_.handle("GET", "/lookup", [](Request&) { return Response::text(200, "found"); },
                   {.online_lookup = true});
  }

  struct Run {
    std::string wire;  // what the client received, the Date fields blanked
    bool ended = false;
    int writable_waits = 0;
  };

  // Serves `input` (the client sends it and then nothing more) on one connection, failing
  // from operation `fail_at` on.
  Run serve(std::string_view input, std::size_t fail_at, Sizes sizes = {}) {
    net::io_context io;
    test::fail_count failures(fail_at, net::error::connection_reset);
    test::stream server_end(io, failures, input);
    server_end.read_size(sizes.io);
    server_end.write_size(sizes.io);
    test::stream client_end(io);
    server_end.connect(client_end);
    server_end.close_remote();
    Run run;
    {
      Session<MemoryTransport> session(
          shared_, MemoryTransport(server_end, sizes.direct, run.writable_waits), dates_,
          "192.0.2.1:4711");
      auto work = net::make_work_guard(io);
      net::co_spawn(io, session.run(), [&](std::exception_ptr) {
        run.ended = true;
        work.reset();
      });
      io.run_for(20s);
    }
    run.wire =
        std::regex_replace(std::string(client_end.str()), std::regex("Date: [^\r]*"), "Date: -");
    return run;
  }

  telvaro::testing::TempDir dir_;
  std::string file_, file_content_;
  Router router_;
  Shared shared_{
      ServerOptions{.address = "", .workers = 2, .lookup_workers = 1, .lookup_backlog = 1},
      router_};
  DateCache dates_;
};

TEST_F(SessionTest, EveryFailureEndsTheConnectionWithAPartOfTheWholeExchange) {
  const std::string large(100000, 'L');
  std::string chunked;
  for (int i = 0; i < 4; ++i) chunked += "6000\r\n" + std::string(0x6000, char('0' + i)) + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string pieces = "<" + file_content_.substr(1000, 70000) + ">";
  struct Case {
    std::string_view what;
    std::string input;
    std::vector<std::pair<int, std::string>> want;
  };
  const Case cases[] = {
      {"pipelined requests of every kind",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nsmall"
       "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /lookup HTTP/1.1\r\nHost: x\r\n\r\n",
       {{200, "hello\n"}, {200, "small"}, {200, file_content_}, {200, pieces}, {200, "found\n"}}},
      // Nothing follows the head: the client takes no body whatever its Content-Length says.
      {"HEAD of a file", "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", {{200, ""}}},
      {"a large body after 100 Continue",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n" +
           large + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       {{100, ""}, {200, large}, {200, "hello\n"}}},
      {"a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       {{200, std::string(0x6000, '0') + std::string(0x6000, '1') + std::string(0x6000, '2') +
                  std::string(0x6000, '3')}}},
      {"a body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + large,
       {{413, "413 Request Entity Too Large\n"}}},
      {"a head without Host", "GET /hello HTTP/1.1\r\n\r\n", {{400, "400 Bad Request\n"}}},
  };
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Run whole = serve(c.input, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(whole.ended);
    const auto got = replies(whole.wire);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << i;
      EXPECT_TRUE(got[i].second == c.want[i].second) << i << ": " << got[i].second.size();
    }
    // The same from reads and writes of a few bytes each.
    const Run bytewise =
        serve(c.input, std::numeric_limits<std::size_t>::max(), {.direct = 1000, .io = 7});
    EXPECT_TRUE(bytewise.wire == whole.wire);

    std::size_t fail_at = 0;
    for (;; ++fail_at) {
      const Run cut = serve(c.input, fail_at);
      ASSERT_TRUE(cut.ended) << fail_at;
      EXPECT_TRUE(std::string_view(whole.wire).starts_with(cut.wire))
          << "failing at operation " << fail_at << ": " << cut.wire.substr(0, 200);
      EXPECT_EQ(shared_.large_bodies, 0) << fail_at;
      EXPECT_EQ(shared_.lookups_in_work.load(), 0) << fail_at;
      if (cut.wire == whole.wire) break;
    }
    EXPECT_GT(fail_at, 1u);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// A file run that the connection takes only in parts waits for it to take more each time, and
// the client gets every byte in order.
TEST_F(SessionTest, FileRunsTakenInPartsWaitForTheConnection) {
  const Run run = serve("GET /file HTTP/1.1\r\nHost: x\r\n\r\n",
                        std::numeric_limits<std::size_t>::max(), {.direct = 4096});
  ASSERT_TRUE(run.ended);
  const auto got = replies(run.wire);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second == file_content_);
  EXPECT_EQ(run.writable_waits, static_cast<int>((file_content_.size() - 1) / 4096));
}

}  // namespace
}  // namespace telvaro::web::http::detail
