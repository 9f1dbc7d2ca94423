/*
 * Runs fetch and download against a fake HTTP client loaded with canned answers, which also
 * records the addresses asked for. The fetch tests cover the status error, the cut at the limit
 * and the redirect rules. The download tests make a small release on the spot and look at both the
 * returned error and the bytes left in the file.
 */
#include "internal/autoupdate/fetch.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/update/archive.h"
#include "internal/update/release_maker.h"
#include "internal/autoupdate/fake_http.h"

namespace autoupdate {
namespace {

using testing::FakeHttp;

const std::string kLatest = "https://updates.example.test/windows/production/latest.json";

TEST(FetchTest, ReportsTheStatusAndCutsAtTheLimit) {
  FakeHttp http;
  http.Set(kLatest, {.status = 503, .body = "busy"});
  auto got = fetch(http, api::Context::Background(), kLatest, 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), kLatest + ": HTTP 503");

  // Too long a body is no error for fetch: the caller gets the first 100 of these 200 bytes.
  http.Set(kLatest, {.body = std::string(200, 'x')});
  got = fetch(http, api::Context::Background(), kLatest, 100);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 100u);  // cut at the limit
}

// Every redirect target a hostile or broken update host could send, and
// whether it is followed to the valid answer that waits there.
TEST(FetchTest, FollowsRedirectsOnlyOnTheSameHostOverHttps) {
  // Host names compare without regard to case, and port 443 equals no port. A user name before the
  // host, another port, or a longer host that merely begins with the right name is refused.
  struct Case {
    const char* target;
    bool followed;
  } cases[] = {
      {"https://updates.example.test/windows/production/moved.json", true},
      {"https://UPDATES.example.test:443/windows/production/moved.json", true},
      {"http://updates.example.test/windows/production/moved.json", false},
      {"https://other.example.test/windows/production/latest.json", false},
      {"https://updates.example.test:8443/windows/production/latest.json", false},
      {"https://user@updates.example.test/windows/production/latest.json", false},
      {"https://updates.example.test.evil.test/latest.json", false},
      {"ftp://updates.example.test/latest.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeHttp http;
    http.Set(kLatest, {.status = 302, .body = "moved", .location = c.target});
    http.Set(c.target, {.body = "the manifest"});
    auto got = fetch(http, api::Context::Background(), kLatest, 1000);
    if (c.followed) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "the manifest");
    } else {
      ASSERT_FALSE(got.ok());
      // The error names the address first asked for, not the redirect's target.
      EXPECT_EQ(got.error().Text(), kLatest + ": refused a redirect to another host or to plain HTTP");
      // A count of zero shows that the refusal comes before the target is contacted, not after its
      // answer is read.
      EXPECT_EQ(http.Count(c.target), 0u);
    }
  }
}

TEST(FetchTest, StopsAfterTenRedirects) {
  FakeHttp http;
  // Eleven answers form a chain: the plain address leads to ?1, that to ?2, and ?10 to ?11. The
  // first request plus ten followed redirects make 11 requests, and the redirect to ?11 is the one
  // not followed.
  for (int i = 0; i <= kMaxRedirects; ++i) {
    std::string from = i == 0 ? kLatest : kLatest + "?" + std::to_string(i);
    http.Set(from, {.status = 301, .location = kLatest + "?" + std::to_string(i + 1)});
  }
  auto got = fetch(http, api::Context::Background(), kLatest, 1000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), kLatest + ": stopped after 10 redirects");
  EXPECT_EQ(http.Asked().size(), static_cast<size_t>(kMaxRedirects + 1));
}

class DownloadTest : public ::testing::Test {
 protected:
  // Must stay above maker, which is built from this folder's path: members are initialized in the
  // order they are declared.
  base::TempDir dir;
  update::ReleaseMaker maker{dir.path()};
  FakeHttp http;
};

TEST_F(DownloadTest, WritesTheArchiveAndChecksItAgainstItsManifest) {
  update::Release r = maker.Make("0.2.0");
  std::string bytes = *base::ReadFile(r.archive);
  const std::string path = dir.Path("download.zip");

  http.Set(r.manifest.URL, {.status = 307, .body = "redirect page", .location = r.manifest.URL + "?cdn=1"});
  http.Set(r.manifest.URL + "?cdn=1", {.body = bytes});
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the download
  // succeeded.
  EXPECT_FALSE(download(http, api::Context::Background(), path, r.manifest));
  EXPECT_EQ(*base::ReadFile(path), bytes);  // the redirect's own body is gone

  // With "tail" added, one extra byte is enough to break the match; the shorter body lacks its
  // first byte.
  struct Case {
    const char* name;
    FakeHttp::Answer answer;
    std::string error;
  } cases[] = {
      {"longer than its size", {.body = bytes + "tail"}, "the download doesn't match its manifest"},
      {"shorter", {.body = bytes.substr(1)}, "the download doesn't match its manifest"},
      {"another status", {.status = 404}, r.manifest.URL + ": HTTP 404"},
      {"off the host", {.status = 302, .location = "https://elsewhere.test/x.zip"},
       r.manifest.URL + ": refused a redirect to another host or to plain HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.Set(r.manifest.URL, c.answer);
    base::Error err = download(http, api::Context::Background(), path, r.manifest);
    EXPECT_EQ(err.Text(), c.error);
  }
  // Never more than the declared size and one byte lands on disk.
  http.Set(r.manifest.URL, {.body = bytes + std::string(1 << 20, 'x')});
  EXPECT_TRUE(download(http, api::Context::Background(), path, r.manifest));
  // The file is still there after the failure, since download leaves its removal to the caller.
  EXPECT_EQ(base::ReadFile(path)->size(), static_cast<size_t>(r.manifest.Size) + 1);
}

}  // namespace
}  // namespace autoupdate
