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
  Client c = NewClient(server.url() + "///");
  EXPECT_EQ(c.BaseURL, server.url());
  const Context ctx = Context::Background();
  c.Cancel(ctx, "dc");                                 // DELETE with a body
  EXPECT_FALSE(c.Remove(ctx, "id/1", "tok"));          // DELETE without one
  EXPECT_TRUE(c.ReplaceCredential(ctx, "id", "tok").error());  // POST without one
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].head, HasSubstr("DELETE /api/enrollment HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nContent-Type: application/json"));
  EXPECT_EQ(reqs[0].body, R"({"device_code":"dc"})");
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
  EXPECT_EQ(res->body.size(), kMaxAnswerBytes);
}

TEST(CurlClientTest, TimeOutAndCancel) {
  std::atomic<bool> release{false};
  TestHttpServer server([&](const testing::RawRequest&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return std::string();
  });
  auto http = NewCurlClient({.timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto res = http->Do(Context::Background(), {.method = "POST", .url = server.url() + "/x"});
  EXPECT_FALSE(res.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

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

TEST(CurlClientTest, RefusesOtherSchemes) {
  auto http = NewCurlClient({.timeout = 1s});
  auto res = http->Do(Context::Background(), {.method = "GET", .url = "file:///etc/passwd"});
  EXPECT_FALSE(res.ok());
}

}  // namespace
}  // namespace api
