/*
 * Drives the HTTP client against fake servers on this machine and compares what a caller gets: a
 * reply with status, decompressed body and truncated flag, or an error naming the request and its
 * cause. A test starts a server whose handler chooses the reply, mostly by the request's target,
 * then sends requests through a client. What the reply cannot show, such as a reused connection, a
 * host that was not asked or a transfer given up, is read from the server's own counters
 * afterwards. The address of a fake is known once it is built, so requests and expected texts are
 * put together from base().
 */
#include "plugins/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_http_server.hpp"

namespace telvaro::plugins {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::FakeHttpServer;
using telvaro::testing::FakeReply;
using telvaro::testing::FakeRequest;
using ::testing::HasSubstr;

// The default of 4 << 20 is 4,194,304 bytes, above the 100,000 and 10,000 byte bodies fetched with
// it, so a cut-off answer appears just where a test passes its own limit.
HttpRequest get_request(std::string url, std::size_t limit = 4 << 20) {
  HttpRequest r;
  r.url = std::move(url);
  r.body_limit = limit;
  return r;
}

TEST(HttpClient, SendsHeadersAndDecompressesGzipOnOneKeptConnection) {
  FakeHttpServer fake([](const FakeRequest& req) {
    FakeReply reply;
    // The loop below asks for /gz alone, so all three bodies travel compressed and must arrive as
    // the original 100,000 letters.
    reply.gzip = req.target == "/gz";
    reply.body = std::string(100000, 'a');
    reply.headers = {{"Content-Type", "text/plain"}};
    return reply;
  });
  HttpClient client;
  auto request = get_request(fake.base() + "/gz");
  request.headers = {{"X-Test", "eins zwei"}};
  // One client sends the requests one after the other. With a connection opened per request the
  // server would count 3 at the end instead of 1.
  for (int i = 0; i < 3; ++i) {
    auto reply = client.get(core::Context::background(), request);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->status_line, "200 OK");
    EXPECT_EQ(reply->content_type, "text/plain");
    EXPECT_EQ(reply->body, std::string(100000, 'a'));
    EXPECT_FALSE(reply->truncated);
  }
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("X-Test"), "eins zwei");
  // Checks for the two encodings by substring, so their order and further encodings in the header
  // stay open.
  EXPECT_THAT(seen[0].header("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_THAT(seen[0].header("Accept-Encoding"), HasSubstr("deflate"));
  // Connection reuse: the three requests came over one connection.
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(HttpClient, StopsReadingAtTheCallersBodyLimit) {
  FakeHttpServer fake([](const FakeRequest& req) {
    FakeReply reply;
    if (req.target == "/bomb") {
      // Deflate shrinks zeros about 1000 to 1, so roughly 1 MiB travels for this answer, less than
      // both limits used with it. A limit counted on the compressed bytes would not cut it; it has
      // to count what comes out of decompression.
      reply.gzip_zeros = 1ull << 30;  // 1 GiB of zeros, compressed
    } else {
      reply.body = std::string(10000, 'x');
    }
    return reply;
  });
  HttpClient client;
  struct Case {
    std::string path;
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  // The plain body has 10,000 bytes. A limit of exactly 10,000 keeps it whole and truncated stays
  // false: the flag means that bytes were lost, not that the limit was reached.
  for (const auto& c : std::vector<Case>{{"/plain", 4096, 4096, true},
                                         {"/plain", 10000, 10000, false},
                                         {"/plain", 10001, 10000, false},
                                         {"/bomb", 4 << 20, 4 << 20, true},
                                         {"/bomb", 16 << 20, 16 << 20, true}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    auto reply =
        client.get(core::Context::background(), get_request(fake.base() + c.path, c.limit));
    // Reaching the limit is no failure: the caller gets a reply holding the first limit bytes and
    // learns of the cut from the flag alone.
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body.size(), c.kept);
    EXPECT_EQ(reply->truncated, c.truncated);
  }
  // The client works on after a cut-off answer.
  auto again = client.get(core::Context::background(), get_request(fake.base() + "/plain"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 10000u);
}

TEST(HttpClient, FollowsAtMostFiveRedirectsAndOnlyToHttp) {
  FakeHttpServer fake([](const FakeRequest& req) {
    FakeReply reply;
    const std::string& t = req.target;
    if (t == "/loop") {
      reply = {.status = 302, .reason = "Found", .headers = {{"Location", "/loop"}}};
    } else if (t.starts_with("/hop/")) {
      // The number is the count of redirects still to come: /hop/5 goes over 4, 3, 2 and 1 to
      // /end, which makes five, and /hop/6 needs one more than is allowed.
      int n = std::stoi(t.substr(5));
      reply = {.status = 301,
               .reason = "Moved Permanently",
               .headers = {{"Location", n > 1 ? "/hop/" + std::to_string(n - 1) : "/end"}}};
    } else if (t == "/file") {
      reply = {.status = 301,
               .reason = "Moved Permanently",
               .headers = {{"Location", "file:///etc/passwd"}}};
    } else if (t == "/end") {
      reply.body = "angekommen";
    } else {
      reply = {.status = 404, .reason = "Not Found"};
    }
    return reply;
  });
  HttpClient client;
  auto ctx = core::Context::background();

  auto five = client.get(ctx, get_request(fake.base() + "/hop/5"));
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->body, "angekommen");

  auto six = client.get(ctx, get_request(fake.base() + "/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error().message(), HasSubstr("redirects"));

  auto loop = client.get(ctx, get_request(fake.base() + "/loop"));
  ASSERT_FALSE(loop);
  // The text names the address first asked for, followed by the transport library's own words, in
  // which the 5 is the configured maximum.
  EXPECT_EQ(loop.error().message(), "GET " + fake.base() + "/loop: Maximum (5) redirects followed");

  auto file = client.get(ctx, get_request(fake.base() + "/file"));
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message(), HasSubstr("file"));
  // "root:" is how a password file usually begins, so its absence shows that no content of the
  // file got into the message.
  EXPECT_THAT(file.error().message(), ::testing::Not(HasSubstr("root:")));

  // An HTTP error status is still an answer: get succeeds, and the caller has to look at status
  // itself.
  auto missing = client.get(ctx, get_request(fake.base() + "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_line, "404 Not Found");
}

// A redirect is followed only to the request's own host (by name, any port, http or https):
// an answer must not make the server ask a machine or a service of its own network. The body
// of a redirect is dropped, whatever its size.
TEST(HttpClient, FollowsRedirectsOnlyToTheSameHost) {
  FakeHttpServer other([](const FakeRequest&) { return FakeReply{.body = "fremd"}; });
  // The handler captures this by reference, since the port is known only once the server runs. It
  // must be filled before the first request.
  std::string self;
  FakeHttpServer fake([&](const FakeRequest& req) {
    auto to = [](std::string location) {
      // The body of 1,048,576 bytes is far above the 4096 allowed below. If it counted towards the
      // limit, the final answers could not arrive whole with truncated false.
      return FakeReply{.status = 302,
                       .reason = "Found",
                       .headers = {{"Location", std::move(location)}},
                       .body = std::string(1 << 20, 'r')};
    };
    const std::string& t = req.target;
    if (t == "/relative") return to("/end");
    if (t == "/absolute") return to(self + "/end");
    if (t == "/upper") return to("HTTP://127.0.0.1:" + self.substr(self.rfind(':') + 1) + "/end");
    if (t == "/port") return to(other.base() + "/end");
    // Reaches the same machine and port, yet is refused: the host is compared as written, not by
    // the address it resolves to.
    if (t == "/name") return to("http://localhost:" + self.substr(self.rfind(':') + 1) + "/end");
    if (t == "/private") return to("http://10.0.0.1/end");
    if (t == "/metadata") return to("http://169.254.169.254/latest/meta-data/");
    if (t == "/ipv6") return to("http://[::1]/end");
    if (t == "/gopher") return to("gopher://127.0.0.1/end");
    if (t == "/see-other") {
      return FakeReply{.status = 303, .reason = "See Other", .headers = {{"Location", "/end"}}};
    }
    if (t == "/end") return FakeReply{.body = "angekommen"};
    return FakeReply{.status = 404, .reason = "Not Found"};
  });
  self = fake.base();
  struct Case {
    std::string path;
    std::string body;     // of a reply, or
    std::string refused;  // the end of the failure text
  };
  const Case cases[] = {
      {"/relative", "angekommen", ""},
      {"/absolute", "angekommen", ""},
      {"/upper", "angekommen", ""},
      {"/see-other", "angekommen", ""},
      {"/port", "fremd", ""},
      {"/name", "",
       "the redirect to http://localhost:" + self.substr(self.rfind(':') + 1) +
           "/end is not followed: only redirects to the same host are"},
      {"/private", "",
       "the redirect to http://10.0.0.1/end is not followed: only redirects to the same host are"},
      {"/metadata", "",
       "the redirect to http://169.254.169.254/latest/meta-data/ is not followed: only redirects "
       "to the same host are"},
      {"/ipv6", "",
       "the redirect to http://[::1]/end is not followed: only redirects to the same host are"},
      {"/gopher", "",
       "the redirect to gopher://127.0.0.1/end is not followed: only http and https are"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = client.get(core::Context::background(), get_request(self + c.path, 4096));
    if (c.refused.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, c.body);
      EXPECT_FALSE(reply->truncated);
    } else {
      ASSERT_FALSE(reply);
      // The failure begins with the address the caller asked for; the refused target appears in
      // the reason after it.
      EXPECT_EQ(reply.error().message(), "GET " + self + c.path + ": " + c.refused);
    }
  }
  // Nothing was asked of another machine; the other port of the same host was asked once.
  EXPECT_EQ(other.request_count(), 1u);
}

TEST(HttpClient, AServerThatNeverAnswersEndsAtTheLimitOrWhenTheContextFires) {
  FakeHttpServer fake([](const FakeRequest&) { return FakeReply{.stall = true}; });

  // A short limit keeps the test quick; the second half uses the default so that the cancellation,
  // not the clock, ends the request.
  HttpClient quick(HttpClientOptions{.timeout = 300ms});
  auto timed_out = quick.get(core::Context::background(), get_request(fake.base() + "/"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(core::ErrorKind::deadline_exceeded));
  EXPECT_THAT(timed_out.error().message(), HasSubstr("timed out"));
  EXPECT_TRUE(fake.wait_abandoned(1));

  HttpClient client;  // 30 s
  core::CancelSource source;
  // get blocks this thread, so the cancel must come from another one. The timed-out request was
  // the first, so a count of 2 means that the second has reached the server and the cancel hits a
  // transfer in progress.
  std::thread canceller([&] {
    while (fake.request_count() < 2) std::this_thread::sleep_for(10ms);
    source.cancel();
  });
  auto cancelled = client.get(source.context(), get_request(fake.base() + "/"));
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::ErrorKind::cancelled));
  EXPECT_EQ(cancelled.error().message(), "GET " + fake.base() + "/: context canceled");
  // The connection was given up, not left hanging.
  EXPECT_TRUE(fake.wait_abandoned(2));
}

TEST(HttpClient, TransportFailuresCarryCurlsText) {
  std::string base;
  {
    // Lives just long enough to hand out its address. After the block nothing listens on that
    // port, so the connection is refused.
    FakeHttpServer gone([](const FakeRequest&) { return FakeReply{}; });
    base = gone.base();
  }
  HttpClient client;
  auto refused = client.get(core::Context::background(), get_request(base + "/"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("GET " + base + "/: "));
  // Without its first letter the word matches both "Connection" and "connect", whichever the
  // transport library writes.
  EXPECT_THAT(refused.error().message(), HasSubstr("onnect"));

  auto bad = client.get(core::Context::background(), get_request("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("ftp"));
}

}  // namespace
}  // namespace telvaro::plugins
