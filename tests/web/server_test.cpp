#include "web/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/http/fileserve.hpp"
#include "web/http/router.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

namespace telvaro::web::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;

// The whole file at `path` as a reply body.
std::unique_ptr<FileBody> whole_file(const std::string& path) {
  auto file = open_file(path);
  const std::uint64_t size = file->size();
  return FileBody::range(file->release(), 0, size);
}

// A server on an ephemeral loopback port with a few test routes.
// A raw request and what the server must answer: the status, the body when given, and whether
// the connection then ends (or serves a next request).
struct RawCase {
  std::string_view what;
  std::string request;
  int status;
  std::string_view body;  // checked when not empty
  bool closes;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("GET", "/hello", [](Request& r) {
      auto res = Response::text(200, "hello " + r.query_value("name"));
      res.headers.set("X-Remote", r.remote_addr);
      return res;
    });
    router_.handle("POST", "/echo",
                   [](Request& r) {
                     Response res;
                     res.body = r.body;
                     return res;
                   },
                   {.body_limit = 1000});
    router_.handle("GET", "/file", [this](Request&) {
      Response res;
      res.source = whole_file(file_);
      return res;
    });
    router_.handle("GET", "/slow", [this](Request& r) {
      started_.store(true);
      // Waits as long as asked, or until the server gives up on the request.
      auto ms = std::stoi(r.query_value("ms"));
      cancelled_.store(r.ctx.wait_for(std::chrono::milliseconds(ms)));
      return Response::text(200, "done");
    });
    router_.handle("GET", "/big", [this](Request&) {
      Response res;
      res.body = big_content_;
      return res;
    });
    router_.handle("GET", "/throw", [](Request&) -> Response { throw std::runtime_error("x"); });
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
    file_content_ = content;
    file_ = dir_.write("big.bin", content);
    // Several write pieces and an odd length; no two pieces alike.
    for (std::uint32_t i = 0; big_content_.size() < 3 * 1024 * 1024 + 7; ++i) {
      big_content_ += static_cast<char>((i * 2654435761u) >> 24);
    }
  }

  void start(ServerOptions options = {}) {
    if (options.address.empty()) options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(options, router_);
    ASSERT_TRUE(server_->listen());
    served_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }

  void TearDown() override {
    if (server_) {
      (void)server_->shutdown(2s);
      if (served_.valid()) served_.wait();
      server_.reset();
    }
  }

  std::uint16_t port() const { return server_->port(); }

  // Sends each request on a connection of its own and checks the reply; a connection that stays
  // open must then serve a next request.
  void expect_raw_replies(std::span<const RawCase> cases) {
    for (const auto& c : cases) {
      HttpClient client(port());
      client.send_raw(c.request);
      auto r = client.read_reply();
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, c.status) << c.what;
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body) << c.what;
      }
      if (c.closes) {
        EXPECT_TRUE(client.closed_by_peer(5s)) << c.what;
      } else {
        auto next = client.request("GET", "/hello?name=next");
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->body, "hello next\n") << c.what;
      }
    }
  }

  telvaro::testing::TempDir dir_;
  std::string file_, file_content_, big_content_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::future<core::Result<void>> served_;
  std::atomic<bool> started_{false}, cancelled_{false};
};

TEST_F(ServerTest, ServesSeveralRequestsOnOneConnection) {
  start();
  HttpClient c(port());
  for (auto name : {"a", "b%20c"}) {
    auto r = c.request("GET", std::string("/hello?name=") + name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string("hello ") + (name[0] == 'a' ? "a" : "b c") + "\n");
    EXPECT_THAT(r->header("X-Remote"), ::testing::StartsWith("127.0.0.1:"));
    EXPECT_FALSE(r->header("Date").empty());
  }
  // Two pipelined requests in one write are answered in order.
  c.send_raw(
      "GET /hello?name=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?name=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply()->body, "hello 1\n");
  EXPECT_EQ(c.read_reply()->body, "hello 2\n");
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  start();
  HttpClient c(port());
  auto get = c.request("GET", "/hello?name=x");
  auto head = c.request("HEAD", "/hello?name=x");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, get->status);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
  EXPECT_EQ(head->body, "");
  // Also for a file body, and the connection stays usable afterwards.
  auto file_head = c.request("HEAD", "/file");
  ASSERT_TRUE(file_head);
  EXPECT_EQ(file_head->header("Content-Length"), std::to_string(file_content_.size()));
  EXPECT_EQ(c.request("GET", "/hello?name=y")->body, "hello y\n");
}

TEST_F(ServerTest, FileBodiesArriveWhole) {
  start();
  HttpClient c(port());
  auto r = c.request("GET", "/file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), file_content_.size());
  EXPECT_TRUE(r->body == file_content_);
}

// The head of a reply whose body comes from a file is written apart from the one of a reply
// held in memory: for the same reply, the two heads are the same, field by field.
TEST_F(ServerTest, FileAndMemoryRepliesHaveTheSameHead) {
  const std::string twin = dir_.write("twin.txt", "twin body");
  router_.handle("GET", "/twin", [&twin](Request& r) {
    Response res(std::stoi(r.query_value("status")));
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.add("X-Twin", "one");
    res.headers.add("X-Twin", "two");
    if (r.has_query("date")) res.headers.set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    if (r.has_query("file")) {
      res.source = whole_file(twin);
    } else {
      res.body = "twin body";
    }
    return res;
  });
  start();
  // The Date field may come from two different seconds.
  auto head_of = [&](const std::string& request, bool head) {
    HttpClient c(port());
    c.send_raw(request);
    auto reply = c.read_reply(head);
    EXPECT_TRUE(reply);
    if (!reply) return std::pair<int, std::vector<std::pair<std::string, std::string>>>{};
    for (auto& [name, value] : reply->headers) {
      if (name == "Date" && value != "Sun, 06 Nov 1994 08:49:37 GMT") value = "now";
    }
    return std::pair{reply->status, reply->headers};
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* query : {"status=200", "status=206", "status=404", "status=304", "status=204",
                              "status=200&date"}) {
      for (const char* rest : {"HTTP/1.1\r\nHost: x", "HTTP/1.1\r\nHost: x\r\nConnection: close",
                               "HTTP/1.0", "HTTP/1.0\r\nConnection: keep-alive"}) {
        const std::string request = fmt::format("{} /twin?{}{{}} {}\r\n\r\n", method, query, rest);
        SCOPED_TRACE(request);
        const bool head = std::string_view(method) == "HEAD";
        EXPECT_EQ(head_of(fmt::format(fmt::runtime(request), "&file"), head),
                  head_of(fmt::format(fmt::runtime(request), ""), head));
      }
    }
  }
}

// A body held in memory goes out in pieces; it arrives whole, and the connection goes on
// with the next request, also when that was sent before the body had been read.
TEST_F(ServerTest, LargeBodiesFromMemoryArriveWhole) {
  start();
  HttpClient c(port());
  auto r = c.request("GET", "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(big_content_.size()));
  EXPECT_EQ(r->body.size(), big_content_.size());
  EXPECT_TRUE(r->body == big_content_);
  c.send_raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?name=n HTTP/1.1\r\nHost: x\r\n\r\n");
  auto again = c.read_reply();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == big_content_);
  EXPECT_EQ(c.read_reply()->body, "hello n\n");
}

TEST_F(ServerTest, RequestBodiesAreCappedPerRoute) {
  start();
  HttpClient small(port());
  auto ok = small.request("POST", "/echo", {}, std::string(1000, 'x'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 1000u);

  HttpClient big(port());
  auto refused = big.request("POST", "/echo", {}, std::string(1001, 'x'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // A chunked body is cut off when it grows past the limit, too.
  HttpClient chunked(port());
  chunked.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  chunked.send_raw("3e8\r\n" + std::string(1000, 'y') + "\r\n");
  chunked.send_raw("1\r\nz\r\n0\r\n\r\n");
  auto cut = chunked.read_reply();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);
}

TEST_F(ServerTest, MalformedRequestsGet400AndAnAbortingHandler500) {
  start();
  HttpClient bad(port());
  bad.send_raw("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.read_reply()->status, 400);
  HttpClient garbage(port());
  garbage.send_raw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.read_reply()->status, 400);
  HttpClient thrower(port());
  EXPECT_EQ(thrower.request("GET", "/throw")->status, 500);
  EXPECT_EQ(thrower.request("GET", "/hello")->status, 200);
}

// The request rules of HTTP/1.1: exactly one Host field, a well-formed chunked body; a request
// breaking them gets 400 and its connection ends. A target in absolute form is served as its
// path on a connection that goes on.
TEST_F(ServerTest, RequestsBreakingTheMessageRulesGet400AndTheConnectionEnds) {
  start();
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const RawCase cases[] = {
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400, "", true},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, "", true},
      {"two equal Host fields", "GET /hello HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400, "", true},
      {"HTTP/1.0 without Host", "GET /hello?name=old HTTP/1.0\r\n\r\n", 200, "hello old\n", true},
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400, "", true},
      {"chunk longer than its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", 400, "", true},
      {"chunk size overflowing", chunked + "10000000000000000\r\na\r\n0\r\n\r\n", 400, "", true},
      {"chunk without its line end", chunked + "3 abc\r\n0\r\n\r\n", 400, "", true},
      {"well-formed chunks", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde", false},
      {"absolute form", "GET http://x/hello?name=abs HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "hello abs\n", false},
      {"absolute form, upper-case scheme and port",
       "GET HTTP://127.0.0.1:8080/hello?name=p HTTP/1.1\r\nHost: y\r\n\r\n", 200, "hello p\n",
       false},
      {"absolute form without path", "GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", 404, "", false},
      {"absolute form with user", "GET http://u@x/hello HTTP/1.1\r\nHost: x\r\n\r\n", 400, "",
       true},
      {"absolute form without host", "GET http:///hello HTTP/1.1\r\nHost: x\r\n\r\n", 400, "",
       true},
      {"absolute form of another scheme", "GET ftp://x/hello HTTP/1.1\r\nHost: x\r\n\r\n", 400, "",
       true},
  };
  expect_raw_replies(cases);
}

// A body's end is found by its chunks alone or by its Content-Length alone. Any other transfer
// coding leaves where the next request starts unclear: a front end and this server could frame
// the body differently, and the rest be read as a request nobody checked. Each such request is
// refused, and nothing after it (here a request hidden in its body) is read.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAloneAreRefusedAndTheConnectionEnds) {
  start();
  const std::string hidden = "GET /hello?name=hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  auto post = [](std::string_view fields, std::string_view body, std::string_view version = "1.1") {
    return fmt::format("POST /echo HTTP/{}\r\nHost: x\r\n{}\r\n{}", version, fields, body);
  };
  const std::string length = fmt::format("Content-Length: {}\r\n", hidden.size());
  const RawCase cases[] = {
      {"gzip with a length", post("Transfer-Encoding: gzip\r\n" + length, hidden), 400, "", true},
      {"a length, then gzip", post(length + "Transfer-Encoding: gzip\r\n", hidden), 400, "", true},
      {"gzip alone", post("Transfer-Encoding: gzip\r\n", hidden), 400, "", true},
      {"identity", post("Transfer-Encoding: identity\r\n", hidden), 400, "", true},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", hidden), 400, "", true},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", hidden), 400, "",
       true},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n", chunks), 400, "",
       true},
      {"an empty coding", post("Transfer-Encoding: \r\n", hidden), 400, "", true},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunks), 400, "", true},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunks), 501, "", true},
      {"gzip and chunked in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks), 501, "", true},
      {"chunked and a length", post("Transfer-Encoding: chunked\r\n" + length, chunks), 400, "",
       true},
      {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", chunks, "1.0"), 400, "", true},
      {"a coding on a GET", "GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       400, "", true},
      {"chunked", post("Transfer-Encoding: chunked\r\n", chunks), 200, "abc", false},
      {"Chunked in capitals", post("Transfer-Encoding: Chunked\r\n", chunks), 200, "abc", false},
      {"chunked after an empty element", post("Transfer-Encoding: , chunked \r\n", chunks), 200,
       "abc", false},
  };
  // A closing connection ends the stream, and gives no answer to a request hidden after it.
  expect_raw_replies(cases);
}

// A large body that trickles in holds one of the two turns only as long as it keeps coming at a
// least rate: two uploads of a byte now and then, each well within the idle limit, lose their
// turns, and a third upload is asked for its body.
TEST_F(ServerTest, ATricklingBodyGivesUpItsTurn) {
  router_.handle("POST", "/upload",
                 [](Request& r) { return Response::text(200, std::to_string(r.body.size())); },
                 {.body_limit = 1 << 20});
  start({.address = "", .header_timeout = 300ms, .idle_timeout = 2s});
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  HttpClient a(port()), b(port());
  a.send_raw(head);
  b.send_raw(head);
  std::atomic<bool> stop{false};
  // A byte every 100 ms to each, until the server lets them go (the sends then fail quietly).
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop.load(); ++i) {
      a.send_raw("x");
      b.send_raw("x");
      std::this_thread::sleep_for(100ms);
    }
  });
  HttpClient c(port());
  c.send_raw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
      "Expect: 100-continue\r\n\r\n");
  auto go_on = c.read_reply(false, 8s);
  stop.store(true);
  trickle.join();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  c.send_raw(std::string(100000, 'c'));
  auto done = c.read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "100000\n");
  EXPECT_TRUE(a.closed_by_peer(1s));
  EXPECT_TRUE(b.closed_by_peer(1s));
}

TEST_F(ServerTest, SilentAndIdleConnectionsAreClosed) {
  start({.address = "", .header_timeout = 200ms, .idle_timeout = 400ms});
  HttpClient silent(port());
  EXPECT_TRUE(silent.closed_by_peer(2s));

  HttpClient half(port());
  half.send_raw("GET /hello HTTP/1.1\r\n");  // never finishes its header
  EXPECT_TRUE(half.closed_by_peer(2s));

  HttpClient idle(port());
  ASSERT_TRUE(idle.request("GET", "/hello"));
  EXPECT_FALSE(idle.closed_by_peer(200ms));  // the idle limit, not the header limit
  EXPECT_TRUE(idle.closed_by_peer(2s));
}

TEST_F(ServerTest, AClientThatStopsReadingAStreamIsLetGoAfterTheIdleLimit) {
  // A sparse 256 MiB file: far more than the socket buffers hold.
  const std::string big = dir_.file("big.mkv");
  ASSERT_EQ(::truncate(dir_.write("big.mkv", "").c_str(), 256 << 20), 0);
  router_.handle("GET", "/big", [&big](Request&) {
    Response res;
    res.source = whole_file(big);
    return res;
  });
  start({.address = "", .header_timeout = 200ms, .idle_timeout = 300ms});
  HttpClient stalled(port());
  stalled.send_raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1s);  // reads nothing for longer than the idle limit
  // What the buffers held arrives, then the end: the server stopped sending long before the
  // end of the file.
  EXPECT_LT(stalled.discard(std::size_t{256} << 20), std::size_t{64} << 20);
  // It still serves others.
  HttpClient other(port());
  auto r = other.request("GET", "/hello?name=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// While a handler runs on a worker, the server watches for the client leaving; the watch ends
// with the answer, and the request's Context with it, also on a connection that stays open for
// more requests.
TEST_F(ServerTest, TheWatchOnTheClientEndsWithTheAnswer) {
  std::mutex mu;
  std::vector<core::Context> contexts;
  router_.handle("GET", "/watched", [&](Request& r) {
    std::lock_guard lock(mu);
    contexts.push_back(r.ctx);
    return Response::text(200, "watched");
  });
  start();
  HttpClient c(port());
  for (int i = 0; i < 2; ++i) {
    auto r = c.request("GET", "/watched");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "watched\n");
    // The connection is open and idle: nothing but the end of the watch releases the Context.
    EXPECT_TRUE(telvaro::testing::wait_until(
        [&] {
          std::lock_guard lock(mu);
          return contexts.back().cancelled();
        },
        5s))
        << i;
  }
  EXPECT_EQ(c.request("GET", "/hello?name=on")->body, "hello on\n");
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsActiveRequestsFinish) {
  start();
  HttpClient idle(port());
  ASSERT_TRUE(idle.request("GET", "/hello"));
  HttpClient busy(port());
  busy.send_raw("GET /slow?ms=500 HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started_.load()) std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(idle.closed_by_peer(1s));
  auto r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done\n");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_FALSE(cancelled_.load());
  EXPECT_TRUE(served_.get());  // the orderly end
  // Nothing is accepted any more.
  HttpClient late(port());
  EXPECT_FALSE(late.connected() && late.request("GET", "/hello"));
}

TEST_F(ServerTest, ShutdownGivesUpOnRequestsThatOutlastTheLimit) {
  start();
  HttpClient busy(port());
  busy.send_raw("GET /slow?ms=30000 HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started_.load()) std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  auto result = server_->shutdown(300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The request's context is cancelled, so the handler stops waiting.
  EXPECT_TRUE(busy.closed_by_peer(2s));
  server_.reset();
  EXPECT_TRUE(cancelled_.load());
}

TEST_F(ServerTest, DestroyedWhileAHandlerOutlastsEveryLimit) {
  // A handler that goes on for a while after its cancellation keeps its connection's coroutine
  // waiting past the destructor's own grace period; the coroutine then ends while the server
  // is being torn down, and must find everything it touches still there (the sanitizers of
  // the test build report it otherwise).
  std::promise<void> entered;
  router_.handle("GET", "/stubborn", [&entered](Request& r) {
    entered.set_value();
    r.ctx.wait();
    std::this_thread::sleep_for(1500ms);  // longer than the destructor waits for connections
    return Response::text(200, "late");
  });
  start();
  HttpClient busy(port());
  busy.send_raw("GET /stubborn HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  ASSERT_FALSE(server_->shutdown(100ms));
  served_.wait();
  server_.reset();
  EXPECT_FALSE(busy.read_reply());
}

// At most two large bodies are read and handled at once: a third upload waits before any of
// its body is taken, and goes on once one of the two is answered. Small bodies never wait.
// The three uploads arrive on three network threads, so the turns pass between threads.
TEST_F(ServerTest, AtMostTwoLargeBodiesAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  router_.handle("POST", "/upload",
                 [&](Request& r) {
                   inside.fetch_add(1);
                   while (!release.load()) std::this_thread::sleep_for(5ms);
                   return Response::text(200, std::to_string(r.body.size()));
                 },
                 {.body_limit = 1 << 20});
  ServerOptions options;
  options.network_threads = 3;
  start(options);
  const std::string body(200 * 1024, 'b');
  auto send = [&](HttpClient& c) {
    c.send_raw(
        fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                    "Expect: 100-continue\r\n\r\n",
                    body.size()));
  };
  HttpClient a(port()), b(port()), c(port());
  for (HttpClient* client : {&a, &b}) {
    send(*client);
    auto go_on = client->read_reply();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    client->send_raw(body);
  }
  while (inside.load() < 2) std::this_thread::sleep_for(5ms);
  // The third is not asked for its body while two are in work.
  send(c);
  EXPECT_FALSE(c.read_reply(false, 300ms));
  // A small body does not wait.
  HttpClient small(port());
  auto echoed = small.request("POST", "/echo", {}, "tiny");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "tiny");
  release.store(true);
  for (HttpClient* client : {&a, &b}) {
    auto done = client->read_reply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "204800\n");
  }
  auto go_on = c.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  c.send_raw(body);
  auto third = c.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "204800\n");
}

TEST_F(ServerTest, ListenFailuresAreReported) {
  start();
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port()),
       "listen tcp 127.0.0.1:" + std::to_string(port()) + ": bind: address already in use"},
      {"nonsense", "listen tcp nonsense: address nonsense: missing port in address"},
      {"1:2:3", "listen tcp 1:2:3: address 1:2:3: too many colons in address"},
  };
  for (const auto& c : cases) {
    Server other({.address = c.address}, router_);
    auto r = other.run();
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ServerTest, BarePortListensOnEveryInterface) {
  start({.address = ":0"});
  auto r = telvaro::testing::http_get(port(), "/hello?name=all");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello all\n");
  EXPECT_THAT(r->header("X-Remote"), ::testing::StartsWith("127.0.0.1:"));
}

TEST(SplitHostPort, Forms) {
  using HostPort = std::pair<std::string, std::string>;
  EXPECT_EQ(*split_host_port("localhost:8080"), HostPort("localhost", "8080"));
  EXPECT_EQ(*split_host_port(":8080"), HostPort("", "8080"));
  EXPECT_EQ(*split_host_port("[::1]:80"), HostPort("::1", "80"));
}

TEST(ServerTaskTest, ShutdownReturnsOnlyAfterTheLastHandlerHasReturned) {
  // The program closes the database right after shutdown, so a handler that outlasts the time
  // limit (it notices the cancellation late) must be over by then.
  Router router;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  router.handle("GET", "/stubborn", [&](Request&) {
    entered = true;
    std::this_thread::sleep_for(800ms);
    finished = true;
    return Response::text(200, "late");
  });
  core::CancelSource root;
  ServerTask task(router, {.address = "127.0.0.1:0"}, logging::Logger(), root);
  ASSERT_TRUE(task.wait_listening());
  HttpClient client(task.port());
  client.send_raw("GET /stubborn HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered.load()) std::this_thread::sleep_for(5ms);
  task.shutdown(100ms);
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace telvaro::web::http
