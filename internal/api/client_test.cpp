/*
 * Checks Client against a scripted HTTP client, without network or real waiting in nearly all
 * tests. Fixture connects the two and replaces the clock and the sleep, so that each wait in Poll
 * moves a fake time forward and is recorded. Tests queue answers in the script or install a
 * handler, call an operation, then compare the resulting error text, the recorded requests and the
 * waits. Signatures are real, made with generated keys and verified in the handler.
 */
#include "internal/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/api/identity.h"
#include "internal/api/test_keys.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Answers requests from a script and records them.
class ScriptedHttp : public HttpClient {
 public:
  struct Step {
    int status = 0;  // 0: a transport error
    std::string body;
  };
  std::deque<Step> script;
  std::vector<HttpRequest> requests;
  std::function<Step(const HttpRequest&)> handler;  // used when set, instead of the script

  // The request is recorded before an answer is chosen, so failed ones count too. A handler takes
  // precedence over the script.
  base::Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
    requests.push_back(req);
    // Stays at status 0 when the script has run out, so a request too many looks like a transport
    // error.
    Step s;
    if (handler) {
      s = handler(req);
    } else if (!script.empty()) {
      s = script.front();
      script.pop_front();
    }
    if (s.status == 0) return base::Error::New("connection refused");
    // Cuts the body at the request's limit, so an oversized answer arrives truncated.
    if (s.body.size() > req.bodyLimit) s.body.resize(req.bodyLimit);
    return HttpResponse{s.status, s.body};
  }
};

// Its lambdas capture this, so a Fixture must stay where it was built and not be copied or moved.
struct Fixture {
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  base::SteadyTime now{};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(size_t)> onSleep;  // called with the index of each wait
  Client client;

  Fixture() {
    client.BaseURL = "https://agent.test";
    client.HTTP = http;
    client.Now = [this] { return now; };
    client.Sleep = [this](const Context& ctx, std::chrono::nanoseconds d) -> base::Error {
      // Recorded before the context is checked, so a wait that is cut short is in the list as
      // well.
      sleeps.push_back(d);
      // Runs before the context is checked, so a cancel from here ends this same wait.
      if (onSleep) onSleep(sleeps.size() - 1);
      if (auto err = ctx.Err()) return err;
      // The only place where the fake time moves, so requests themselves take no time.
      now += d;
      return base::Error();
    };
  }
};

// Compares names exactly, case included. The marker tells a missing header from an empty one.
std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// Runs Poll once for each row and checks the result, the exact waits and the number of requests.
TEST(PollTest, Outcomes) {
  using Step = ScriptedHttp::Step;
  const std::string approved =
      R"({"deviceID":"d1","deviceToken":"t1","accountEmail":"a@b.c","newAccount":true})";
  struct Case {
    const char* name;
    int64_t expiresIn, interval;
    std::vector<Step> answers;
    std::string want;  // "" for approval, else the error text
    std::vector<int> waits;  // seconds of each wait
    // Differs from the number of waits when the last one reaches the deadline, because no request
    // follows it.
    size_t requests;
  };
  // In the first row the pending answer keeps the wait at 5 s, slow_down makes it 10 and the 429
  // makes it 15. The 503 and the transport error leave it there, which gives 5, 5, 10, 15, 15, 15.
  const Case cases[] = {
      {"pending, slow_down, 429, 503, transport error, then approved", 600, 5,
       {{400, R"({"error":"authorization_pending"})"}, {400, R"({"error":"slow_down"})"},
        {429, "not json"}, {503, ""}, {0, ""}, {200, approved}},
       "", {5, 5, 10, 15, 15, 15}, 6},
      {"interval 0 waits 1 s", 600, 0, {{400, R"({"error":"authorization_pending"})"}, {200, approved}}, "",
       {1, 1}, 2},
      {"negative interval waits 1 s", 600, -3, {{200, approved}}, "", {1}, 1},
      {"expires_in 0 sends nothing", 0, 5, {}, std::string(kExpiredText), {5}, 0},
      {"deadline reached while pending", 12, 5,
       {{400, R"({"error":"authorization_pending"})"}, {400, R"({"error":"authorization_pending"})"}},
       std::string(kExpiredText), {5, 5, 5}, 2},
      {"503 keeps polling until the deadline", 10, 5, {{503, ""}}, std::string(kExpiredText), {5, 5}, 1},
      {"expired_token", 600, 5, {{400, R"({"error":"expired_token"})"}}, std::string(kExpiredText), {5}, 1},
      {"access_denied", 600, 5, {{400, R"({"error":"access_denied"})"}}, std::string(kDeclinedText), {5}, 1},
      {"invalid_grant", 600, 5, {{400, R"({"error":"invalid_grant"})"}}, std::string(kInvalidCodeText), {5}, 1},
      {"unknown 400 error", 600, 5, {{400, R"({"error":"nope"})"}}, std::string(kFailedText), {5}, 1},
      {"400 without a body", 600, 5, {{400, ""}}, std::string(kFailedText), {5}, 1},
      {"404", 600, 5, {{404, R"({"error":"authorization_pending"})"}}, std::string(kFailedText), {5}, 1},
      {"200 without a token", 600, 5, {{200, R"({"deviceID":"d1"})"}}, std::string(kFailedText), {5}, 1},
      {"200 not an object", 600, 5, {{200, R"(["deviceID"])"}}, std::string(kFailedText), {5}, 1},
      {"200 token of the wrong type", 600, 5, {{200, R"({"deviceID":"d1","deviceToken":7})"}},
       std::string(kFailedText), {5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->script.assign(c.answers.begin(), c.answers.end());
    auto res = f.client.Poll(Context::Background(), {"dc", "ABCDEFGH", c.expiresIn, c.interval});
    // An empty text stands for approval, where all four fields must have been read.
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(res->DeviceID, "d1");
      EXPECT_EQ(res->DeviceToken, "t1");
      EXPECT_EQ(res->AccountEmail, "a@b.c");
      EXPECT_TRUE(res->NewAccount);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().Text(), c.want);
    }
    std::vector<std::chrono::nanoseconds> want;
    for (int s : c.waits) want.push_back(std::chrono::seconds(s));
    // Compares the whole list, so an extra, missing or wrong wait fails the row.
    EXPECT_EQ(f.sleeps, want);
    EXPECT_EQ(f.http->requests.size(), c.requests);
    // Every poll repeats the same request, whatever the answer before it was.
    for (const auto& r : f.http->requests) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.url, "https://agent.test/api/enrollment/token");
      EXPECT_EQ(*r.body, R"({"device_code":"dc"})");
    }
  }
}

TEST(PollTest, CancelDuringWaitReturnsTheContextError) {
  Fixture f;
  auto [ctx, cancel] = Context::Background().WithCancel();
  f.http->script = {{400, R"({"error":"authorization_pending"})"}};
  f.onSleep = [&, cancel = cancel](size_t i) {
    // The first wait passes and leads to the single request, which is answered as pending. The
    // second is cancelled, so no other request may follow.
    if (i == 1) cancel();
  };
  auto res = f.client.Poll(ctx, {"dc", "u", 600, 5});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrCanceled));
  EXPECT_EQ(f.http->requests.size(), 1u);
}

// Leaves Sleep and Now unset, so the real clock and ctx.Sleep are used. The poll interval is 30 s
// and the context ends after 50 ms; returning within 5 s shows that the context cut the wait
// short.
TEST(PollTest, DefaultSleepEndsWithTheContext) {
  Client c;
  c.BaseURL = "https://agent.test";
  c.HTTP = std::make_shared<ScriptedHttp>();
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  auto res = c.Poll(ctx, {"dc", "u", 600, 30});
  EXPECT_TRUE(base::Is(res.error(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Calls each operation once and compares the requests with a table in the same order.
TEST(ClientTest, RequestShapes) {
  Fixture f;
  f.client.BaseURL = "https://agent.test";
  f.client.Platform = {{"platform", "windows"}};
  auto key = testing::NewP256Key();
  // Chooses the answer by the end of the URL. The identity answer repeats the key it was sent, as
  // any other would count as a mismatch.
  f.http->handler = [](const HttpRequest& r) -> ScriptedHttp::Step {
    if (r.url.ends_with("/identity")) {
      auto body = base::ParseJson(*r.body);
      return {200, base::DumpCompact(base::Json{{"identityPublicKey", *base::GetString(*body, "publicKey")}})};
    }
    if (r.url.ends_with("/credential")) return {200, R"({"deviceToken":"new"})"};
    if (r.url.ends_with("api/enrollment")) return {200, R"({"device_code":"dc","user_code":"u","expires_in":600,"interval":5})"};
    // Reached by the removal and the report, which need a 204 to succeed.
    return {204, ""};
  };
  const Context ctx = Context::Background();
  // Contains a slash, a space and a question mark, each of which must be escaped in the path.
  const std::string id = "a/b c?";
  ASSERT_TRUE(f.client.Start(ctx, "Office \"PC\"").ok());
  f.client.Cancel(ctx, "dc");
  ASSERT_TRUE(f.client.ReplaceCredential(ctx, id, "tok").ok());
  ASSERT_FALSE(f.client.RegisterIdentity(ctx, id, "tok", key.get()));
  ASSERT_FALSE(f.client.Remove(ctx, id, "tok"));
  ASSERT_FALSE(f.client.Report(ctx, id, "tok", "unwanted-access"));

  struct Want {
    const char* method;
    const char* url;
    const char* auth;
    // An empty string means that a body must be there but is not compared: the key is generated
    // anew on each run, so the identity body cannot be written down.
    const char* body;  // nullptr: none
  };
  const Want want[] = {
      {"POST", "https://agent.test/api/enrollment", "<none>", R"({"name":"Office \"PC\"","platform":"windows"})"},
      {"DELETE", "https://agent.test/api/enrollment", "<none>", R"({"device_code":"dc"})"},
      {"POST", "https://agent.test/api/devices/a%2Fb%20c%3F/credential", "Bearer tok", nullptr},
      {"POST", "https://agent.test/api/devices/a%2Fb%20c%3F/identity", "Bearer tok", ""},
      {"DELETE", "https://agent.test/api/devices/a%2Fb%20c%3F", "Bearer tok", nullptr},
      {"POST", "https://agent.test/api/devices/a%2Fb%20c%3F/report", "Bearer tok", R"({"reason":"unwanted-access"})"},
  };
  // Stops the test on a different count, which keeps the indexing below in range.
  ASSERT_EQ(f.http->requests.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const HttpRequest& r = f.http->requests[i];
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.method, want[i].method);
    EXPECT_EQ(r.url, want[i].url);
    EXPECT_EQ(header(r, "Authorization"), want[i].auth);
    EXPECT_EQ(r.bodyLimit, kMaxAnswerBytes);
    if (!want[i].body) {
      EXPECT_FALSE(r.body.has_value());
      EXPECT_EQ(r.headers.size(), 1u);  // the token alone
    } else {
      ASSERT_TRUE(r.body.has_value());
      // Tests the first character, which is the terminator for an empty string.
      if (*want[i].body) {
        EXPECT_EQ(*r.body, want[i].body);
      }
      EXPECT_EQ(header(r, "Content-Type"), "application/json");
    }
  }
}

// Gives one answer to one operation in each row and compares the error text, which is empty on
// success.
TEST(ClientTest, StatusMapping) {
  struct Case {
    const char* name;
    std::function<base::Error(const Client&)> op;
    ScriptedHttp::Step answer;
    std::string want;  // "" for success
  };
  const Context ctx = Context::Background();
  // Each operation is reduced to its error, so that those returning a value and those returning
  // only an error fit the same table.
  auto start = [&](const Client& c) { return c.Start(ctx, "pc").error(); };
  auto replace = [&](const Client& c) { return c.ReplaceCredential(ctx, "d", "t").error(); };
  auto remove = [&](const Client& c) { return c.Remove(ctx, "d", "t"); };
  auto report = [&](const Client& c) { return c.Report(ctx, "d", "t", "unknown-account"); };
  const std::string F(kFailedText), R(kRateLimitedText), U(kUnauthorizedText);
  // The rows show where the operations differ: 429 has its own text for start and report but is a
  // general failure for replace, and remove and report accept 204 but not 200.
  const Case cases[] = {
      {"start ok", start, {200, R"({"device_code":"dc","user_code":"u","expires_in":600,"interval":5})"}, ""},
      {"start 429", start, {429, ""}, R},
      {"start 500", start, {500, ""}, F},
      {"start transport error", start, {0, ""}, F},
      {"start without user_code", start, {200, R"({"device_code":"dc","expires_in":600})"}, F},
      {"start empty device_code", start, {200, R"({"device_code":"","user_code":"u"})"}, F},
      {"start fractional expires_in", start, {200, R"({"device_code":"d","user_code":"u","expires_in":1.5})"}, F},
      {"start huge interval", start, {200, R"({"device_code":"d","user_code":"u","interval":1e12})"}, F},
      {"start not json", start, {200, "<html>"}, F},
      {"replace ok", replace, {200, R"({"deviceToken":"n"})"}, ""},
      {"replace empty token", replace, {200, R"({"deviceToken":""})"}, F},
      {"replace 401", replace, {401, ""}, U},
      {"replace 429", replace, {429, ""}, F},
      {"remove 204", remove, {204, ""}, ""},
      {"remove 200", remove, {200, "{}"}, F},
      {"remove 401", remove, {401, ""}, U},
      {"remove transport error", remove, {0, ""}, F},
      {"report 204", report, {204, ""}, ""},
      {"report 429", report, {429, ""}, R},
      {"report 401", report, {401, ""}, U},
      {"report 200", report, {200, ""}, F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so no answer or request carries over.
    Fixture f;
    f.http->script = {c.answer};
    base::Error err = c.op(f.client);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// The lifetime is written as 900.0 and still reads as the whole number 900. A nine-byte code is
// shown unchanged.
TEST(ClientTest, StartReadsTheCode) {
  Fixture f;
  f.http->script = {{200, R"({"device_code":"dc","user_code":"WXYZ2345","expires_in":900.0,"interval":5})"}};
  auto code = f.client.Start(Context::Background(), "pc");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->DeviceCode, "dc");
  EXPECT_EQ(code->ExpiresIn, 900);
  EXPECT_EQ(code->Interval, 5);
  EXPECT_EQ(DisplayCode(*code), "WXYZ-2345");
  EXPECT_EQ(DisplayCode({"", "WXYZ23456"}), "WXYZ23456");
  EXPECT_EQ(DisplayCode({"", "ÄBCDEFG"}), "ÄBC-DEFG");  // 8 bytes, cut by bytes
}

TEST(ClientTest, OversizedAnswerFails) {
  Fixture f;
  // The token alone is 2 MiB. The fake cuts the answer at the client's 1 MiB limit, which loses
  // the closing quote and brace, so it no longer parses.
  f.http->script = {{200, R"({"deviceToken":")" + std::string(2 << 20, 'x') + R"("})"}};
  auto res = f.client.ReplaceCredential(Context::Background(), "d", "t");
  EXPECT_EQ(res.error().Text(), kFailedText);
}

// The fake server checks the signature over the exact message, as the real one does.
TEST(RegisterIdentityTest, Answers) {
  auto key = testing::NewP256Key();
  const std::string id = "dev/1";
  std::string sentKey;
  struct Case {
    const char* name;
    // Gets the key that was just sent, so that a row can return it.
    std::function<ScriptedHttp::Step(const std::string& sentKey)> answer;
    std::string want;
  };
  auto other = testing::NewP256Key();
  // The key of a second pair, well formed but not the one being registered.
  const std::string otherKey = *IdentityPublicKey(other.get());
  const Case cases[] = {
      {"same key", [](const std::string& k) { return ScriptedHttp::Step{200, R"({"identityPublicKey":")" + k + "\"}"}; }, ""},
      {"another key", [&](const std::string&) { return ScriptedHttp::Step{200, R"({"identityPublicKey":")" + otherKey + "\"}"}; },
       std::string(kIdentityMismatchText)},
      {"409", [](const std::string&) { return ScriptedHttp::Step{409, ""}; }, std::string(kIdentityMismatchText)},
      {"401", [](const std::string&) { return ScriptedHttp::Step{401, ""}; }, std::string(kUnauthorizedText)},
      {"undecodable 200", [](const std::string&) { return ScriptedHttp::Step{200, "{"}; }, std::string(kFailedText)},
      {"empty key", [](const std::string&) { return ScriptedHttp::Step{200, R"({"identityPublicKey":""})"}; }, std::string(kFailedText)},
      {"500", [](const std::string&) { return ScriptedHttp::Step{500, ""}; }, std::string(kFailedText)},
      {"transport error", [](const std::string&) { return ScriptedHttp::Step{0, ""}; }, std::string(kFailedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Set only inside the handler, so the check after the call also proves that a request was
    // made.
    bool verified = false;
    f.http->handler = [&](const HttpRequest& r) {
      EXPECT_EQ(r.url, "https://agent.test/api/devices/dev%2F1/identity");
      auto body = base::ParseJson(*r.body);
      std::string pub = base::GetString(*body, "publicKey").value_or("");
      std::string sig = base::GetString(*body, "signature").value_or("");
      // Unpadded base64url turns 65 bytes into 87 characters and 64 bytes into 86: the sizes of an
      // uncompressed P-256 point and of a signature made of two 32-byte numbers.
      EXPECT_EQ(pub.size(), 87u);
      EXPECT_EQ(sig.size(), 86u);
      verified = testing::VerifyRegistration(pub, sig, id);
      return c.answer(pub);
    };
    base::Error err = f.client.RegisterIdentity(Context::Background(), id, "tok", key.get());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(verified);
    // The predicate has to hold for the 401 row and for no other.
    EXPECT_EQ(IsUnauthorized(err), c.want == kUnauthorizedText);
    // Wrapped first, to show that the mismatch is still recognised beneath added context.
    EXPECT_EQ(IsIdentityMismatch(base::Errorf("register identity: %w", err)), c.want == kIdentityMismatchText);
  }
}

TEST(RegisterIdentityTest, RefusedLocally) {
  Fixture f;
  auto key = testing::NewP256Key();
  using KeyPtr = testing::KeyPtr;
  // Both are real keys of the wrong kind. RegisterIdentity itself checks only for null, so the
  // refusal comes from the signing step.
  KeyPtr rsa(EVP_RSA_gen(1024), EVP_PKEY_free);
  KeyPtr p384(EVP_EC_gen("P-384"), EVP_PKEY_free);
  const Context ctx = Context::Background();
  EXPECT_EQ(f.client.RegisterIdentity(ctx, "d", "t", nullptr).Text(), kFailedText);
  EXPECT_EQ(f.client.RegisterIdentity(ctx, "", "t", key.get()).Text(), kFailedText);
  EXPECT_EQ(f.client.RegisterIdentity(ctx, "d", "", key.get()).Text(), kFailedText);
  EXPECT_EQ(f.client.RegisterIdentity(ctx, "d", "t", rsa.get()).Text(), kFailedText);
  EXPECT_EQ(f.client.RegisterIdentity(ctx, "d", "t", p384.get()).Text(), kFailedText);
  // One check for all the calls above: none of them may have reached the HTTP client.
  EXPECT_TRUE(f.http->requests.empty());
}

TEST(RegisterIdentityTest, EndedContextGivesItsError) {
  Fixture f;
  auto key = testing::NewP256Key();
  auto [ctx, cancel] = Context::Background().WithCancel();
  f.http->handler = [&, cancel = cancel](const HttpRequest&) {
    // Cancels while the request is under way and then fails it. The context's error must win over
    // the general failure text.
    cancel();
    return ScriptedHttp::Step{0, ""};
  };
  base::Error err = f.client.RegisterIdentity(ctx, "d", "t", key.get());
  EXPECT_TRUE(base::Is(err, ErrCanceled));
}

TEST(IdentityTest, Base64URLRoundTrip) {
  // Lengths 0 to 4 cover each remainder of a division by three, where the last group of the
  // encoding differs. The last string has bytes outside ASCII.
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    SCOPED_TRACE(s);
    auto back = DecodeBase64URL(Base64URL(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  // The 16 bits split into 62, 63 and, filled up with two zero bits, 60, which are "-", "_" and
  // "8". No padding follows.
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  // The plus sign belongs to the standard base64 alphabet, not to the URL one.
  EXPECT_FALSE(DecodeBase64URL("ab+c").ok());
  // The percent sign is itself escaped, and "é" becomes its two UTF-8 bytes. The slash, space,
  // question mark and hash are escaped, while the other punctuation here stays.
  EXPECT_EQ(EscapePathSegment("a/b c%é~$&+,:;=@?#"), "a%2Fb%20c%25%C3%A9~$&+,:;=@%3F%23");
}

// Errors are recognised by their text, through wrapping as well, and not by being the same object.
TEST(ErrorsTest, SameTextIsSameError) {
  base::Error a = EnrollmentError(kUnauthorizedText);
  base::Error wrapped = base::Errorf("register identity: %w", a);
  EXPECT_TRUE(IsUnauthorized(wrapped));
  EXPECT_TRUE(IsUnauthorized(EnrollmentError(kUnauthorizedText)));
  EXPECT_FALSE(IsUnauthorized(base::Error::New("unauthorised")));
  // Gives the sentence for people alone, without the prefix added by wrapping.
  EXPECT_EQ(EnrollmentText(wrapped), std::string(kUnauthorizedText));
  EXPECT_EQ(EnrollmentText(base::Error::New("other")), std::nullopt);
}

}  // namespace
}  // namespace api
