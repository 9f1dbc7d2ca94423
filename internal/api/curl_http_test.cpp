/*
 * Runs the curl client against a TestHttpServer whose handler decides the answer, and checks both
 * sides: what arrived on the wire, through requests(), and what Do made of the answer. The first
 * test goes through Client; the others call Do directly to reach timeouts, sinks, redirects and
 * header limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/api/http.h"
#include "internal/api/test_http_server.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CurlClientTest, SendsOnlyOurHeaders) {
  TestHttpServer server([](const testing::RawRequest&) { return HttpAnswer(204, ""); });
  // The trailing slashes must go, or the paths below would start with extra ones.
  Client c = NewClient(server.url() + "///");
  EXPECT_EQ(c.BaseURL, server.url());
  const Context ctx = Context::Background();
  c.Cancel(ctx, "dc");                                 // DELETE with a body
  EXPECT_FALSE(c.Remove(ctx, "id/1", "tok"));          // DELETE without one
  // Fails on the 204 with no body, yet the request was still sent and counts as the third.
  EXPECT_TRUE(c.ReplaceCredential(ctx, "id", "tok").error());  // POST without one
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].head, HasSubstr("DELETE /api/enrollment HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nContent-Type: application/json"));
  EXPECT_EQ(reqs[0].body, R"({"device_code":"dc"})");
  // The slash in id/1 is escaped, so the id stays a single path segment.
  EXPECT_THAT(reqs[1].head, HasSubstr("DELETE /api/devices/id%2F1 HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[1].head, HasSubstr("\r\nAuthorization: Bearer tok"));
  EXPECT_THAT(reqs[2].head, HasSubstr("POST /api/devices/id/credential HTTP/1.1\r\n"));
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.head);
    for (const char* h : {"Accept:", "Expect:", "User-Agent:"}) EXPECT_THAT(r.head, Not(HasSubstr(h)));
  }
  EXPECT_THAT(reqs[1].head, Not(HasSubstr("Content-Type:")));
  EXPECT_THAT(reqs[2].head, Not(HasSubstr("Content-Type:")));
}

TEST(CurlClientTest, KeepsOneMebibyteAndDiscardsTheRest) {
  const std::string big(3 << 20, 'x');
  TestHttpServer server([&](const testing::RawRequest&) { return HttpAnswer(200, big); });
  auto http = NewCurlClient({.timeout = 10s});
  auto res = http->Do(Context::Background(), {.method = "GET", .url = server.url() + "/", .bodyLimit = kMaxAnswerBytes});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  // The server offers 3145728 bytes; without a sink the surplus is swallowed, so the result is a
  // success with a body cut at the limit.
  EXPECT_EQ(res->body.size(), kMaxAnswerBytes);
}

TEST(CurlClientTest, TimeOutAndCancel) {
  std::atomic<bool> release{false};
  // Holds its answer back until release, so it is the client that must end both requests.
  TestHttpServer server([&](const testing::RawRequest&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return std::string();
  });
  auto http = NewCurlClient({.timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto res = http->Do(Context::Background(), {.method = "POST", .url = server.url() + "/x"});
  EXPECT_FALSE(res.ok());
  // 5 s leaves slack for a slow machine while still telling a 200 ms timeout from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // No timeout here, so the request has to end through the cancel after 100 ms.
  auto none = NewCurlClient({});
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  res = none->Do(ctx, {.method = "POST", .url = server.url() + "/y"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrCanceled)) << res.error().Text();
  release = true;
}

TEST(CurlClientTest, StreamsToASinkAndEndsAtTheLimit) {
  const std::string big(1 << 20, 'x');
  TestHttpServer server([&](const testing::RawRequest&) { return HttpAnswer(200, big); });
  auto http = NewCurlClient({.timeout = 10s});
  std::string got;
  auto sink = [&](std::string_view part) {
    got += part;
    return base::Error();
  };
  auto res = http->Do(Context::Background(), {.method = "GET", .url = server.url() + "/", .bodyLimit = 1000, .sink = sink});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  // Of 1048576 bytes just 1000 reach the sink; stopping there makes curl report a failed write,
  // which Do turns into a success with the status kept.
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(res->body.empty());

  const base::Error full = base::Error::New("disk full");
  res = http->Do(Context::Background(), {.method = "GET", .url = server.url() + "/",
                                         .sink = [&](std::string_view) { return full; }});
  ASSERT_FALSE(res.ok());
  // The sink's own error comes back, not curl's write error.
  EXPECT_TRUE(base::Is(res.error(), full));
}

TEST(CurlClientTest, GivesARedirectsTargetWithoutFollowingIt) {
  TestHttpServer server([&](const testing::RawRequest&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere?x=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto http = NewCurlClient({.timeout = 10s});
  auto res = http->Do(Context::Background(), {.method = "GET", .url = server.url() + "/a/b"});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 302);
  // The Location starts at the root, so /a/b drops out of the resolved target; the single request
  // below shows that nothing was followed.
  EXPECT_EQ(res->location, server.url() + "/elsewhere?x=1");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlClientTest, RefusesHeadersPastTheirBound) {
  // Many short headers, each within curl's own limit: 99 bytes a line.
  const std::string line = "X-Pad: " + std::string(90, 'p') + "\r\n";
  // Ten lines are 990 bytes, far more than the 57 bytes of the status line, other headers and
  // blank line, or the division's remainder of at most 98, so the two sizes fall clearly on either
  // side of the limit.
  for (size_t lines : {kMaxHeaderBytes / line.size() - 10, kMaxHeaderBytes / line.size() + 10}) {
    SCOPED_TRACE(lines);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n";
    for (size_t i = 0; i < lines; ++i) head += line;
    head += "\r\n";
    TestHttpServer server([&](const testing::RawRequest&) { return head; });
    auto res = NewCurlClient({.timeout = 10s})->Do(Context::Background(), {.method = "GET", .url = server.url() + "/"});
    if (head.size() <= kMaxHeaderBytes) {
      EXPECT_TRUE(res.ok()) << res.error().Text();
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_THAT(res.error().Text(), HasSubstr("headers are too long"));
    }
  }
}

TEST(CurlClientTest, RefusesOtherSchemes) {
  auto http = NewCurlClient({.timeout = 1s});
  // Refused by the http,https list in CURLOPT_PROTOCOLS_STR; a curl built with file support could
  // otherwise read a local file this way.
  auto res = http->Do(Context::Background(), {.method = "GET", .url = "file:///etc/passwd"});
  EXPECT_FALSE(res.ok());
}

}  // namespace
}  // namespace api
