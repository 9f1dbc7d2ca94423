/*
 * Turns each operation into an HTTP request, or in Poll a series of them, and the answer into a
 * value or one of the fixed sentences from errors.h. The operations build a path and a body and go
 * through send, which adds the token and hands back the status with the raw body. The code from
 * Start goes to Poll or Cancel, and the device ID and token that Poll returns are what the other
 * operations need. Nothing is remembered between calls, so the caller keeps these values.
 */
#include "internal/api/client.h"

#include "internal/api/identity.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace api {

namespace {

base::Error failed() { return EnrollmentError(kFailedText); }

// Bad JSON and valid JSON of another kind, such as an array, both give nullopt, so callers can
// read fields without checking the type first.
std::optional<base::Json> decodeObject(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(j).value();
}

// The ID is escaped as a single segment, so a "/" or "?" in it cannot change the path: "dev/1"
// with "/identity" gives api/devices/dev%2F1/identity. The rest is appended as it is.
std::string devicePath(std::string_view id, std::string_view rest) {
  return "api/devices/" + EscapePathSegment(id) + std::string(rest);
}

}  // namespace

std::string DisplayCode(const EnrollmentCode& code) {
  const std::string& c = code.UserCode;
  if (c.size() != 8) return c;
  return c.substr(0, 4) + "-" + c.substr(4);
}

// The match is exact, case included. Report does not call this, so checking the reason is up to
// its caller.
bool ValidReportReason(std::string_view r) {
  return r == "unknown-account" || r == "unwanted-access" || r == "asked-to-install";
}

Client NewClient(std::string_view serverURL, CurlOptions http) {
  Client c;
  // All trailing slashes go, because send puts its own between base and path.
  c.BaseURL = std::string(serverURL);
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  c.HTTP = NewCurlClient(std::move(http));
  return c;
}

// Fails only when the HTTP client does; any status, 500 included, is an Answer for the caller to
// judge. A null body sends neither body nor Content-Type, and an empty token sends no
// Authorization header. The path has no leading slash.
base::Result<Client::Answer> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                          const std::map<std::string, std::string>* body,
                                          std::string_view token) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + "/" + std::string(path);
  req.bodyLimit = kMaxAnswerBytes;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) {
    std::map<std::string, base::Json> m(body->begin(), body->end());
    req.body = base::DumpCompact(base::JsonFromMap(m));
    req.headers.emplace_back("Content-Type", "application/json");
  }
  std::shared_ptr<HttpClient> http = HTTP;
  if (!http) {
    // Made on first use and shared by every Client without its own HTTP. The language makes this
    // initialisation thread-safe.
    static std::shared_ptr<HttpClient> fallback = NewCurlClient({});
    http = fallback;
  }
  ASSIGN_OR_RETURN(HttpResponse res, http->Do(ctx, req));
  return Answer{res.status, std::move(res.body)};
}

base::Result<EnrollmentCode> Client::Start(const Context& ctx, std::string_view name) const {
  std::map<std::string, std::string> body = Platform;
  // Set after copying Platform, so the argument wins over a "name" entry there.
  body["name"] = std::string(name);
  auto res = send(ctx, "POST", "api/enrollment", &body, "");
  if (!res.ok()) return failed();
  if (res->status == 429) return EnrollmentError(kRateLimitedText);
  if (res->status != 200) return failed();
  auto j = decodeObject(res->body);
  if (!j) return failed();
  EnrollmentCode code;
  code.DeviceCode = base::GetString(*j, "device_code").value_or("");
  code.UserCode = base::GetString(*j, "user_code").value_or("");
  if (code.DeviceCode.empty() || code.UserCode.empty()) return failed();
  // Absent numbers read as 0; present ones must be whole seconds within reason
  // (a week of lifetime, an hour between polls), or the answer is refused.
  auto seconds = [&](const char* key, int64_t max, int64_t* out) {
    if (!j->contains(key)) return true;
    // Negative numbers pass: Poll treats an interval below 1 as 1 s, and a negative lifetime as
    // already over. 900.0 is accepted as whole, while 1.5 is refused.
    auto v = base::GetInteger(*j, key, INT32_MIN, max);
    if (v) *out = *v;
    return v.has_value();
  };
  if (!seconds("expires_in", 7 * 86400, &code.ExpiresIn) || !seconds("interval", 3600, &code.Interval)) {
    return failed();
  }
  return code;
}

base::Result<EnrolledComputer> Client::Poll(const Context& ctx, const EnrollmentCode& code) const {
  auto now = [this] { return Now ? Now() : std::chrono::steady_clock::now(); };
  auto sleep = [this, &ctx](std::chrono::nanoseconds d) { return Sleep ? Sleep(ctx, d) : ctx.Sleep(d); };
  // The lifetime is counted from the start of Poll, not from when the code was issued.
  const base::SteadyTime deadline = now() + std::chrono::seconds(code.ExpiresIn);
  std::chrono::seconds interval(code.Interval > 0 ? code.Interval : 1);
  const std::map<std::string, std::string> body = {{"device_code", code.DeviceCode}};
  for (;;) {
    // The wait comes before the first request too. With a lifetime of 12 s and an interval of 5 s,
    // requests go out at 5 and 10 s, and the wait that ends at 15 s gives the expired error.
    if (auto err = sleep(interval)) return err;
    // A replaced Sleep may report success although the context has ended.
    if (ctx.Done()) return ctx.Err();
    if (now() >= deadline) return EnrollmentError(kExpiredText);
    auto res = send(ctx, "POST", "api/enrollment/token", &body, "");
    if (!res.ok()) {
      // A transport error is retried until the deadline, unless it came from the context ending;
      // then the caller gets that error.
      if (auto err = ctx.Err()) return err;
      continue;
    }
    // Decoded before the status is looked at, since the 400 answers carry their meaning in the
    // error field. A body that is no object matters only for 200.
    auto j = decodeObject(res->body);
    std::string error = j ? base::GetString(*j, "error").value_or("") : "";
    if (res->status == 200) {
      if (!j) return failed();
      EnrolledComputer pc;
      pc.DeviceID = base::GetString(*j, "deviceID").value_or("");
      pc.DeviceToken = base::GetString(*j, "deviceToken").value_or("");
      pc.AccountEmail = base::GetString(*j, "accountEmail").value_or("");
      pc.NewAccount = base::GetBool(*j, "newAccount").value_or(false);
      // The ID and token are required; a missing e-mail address or account flag just takes its
      // default.
      if (pc.DeviceID.empty() || pc.DeviceToken.empty()) return failed();
      return pc;
    }
    if (res->status == 400 && error == "authorization_pending") continue;
    if ((res->status == 400 && error == "slow_down") || res->status == 429) {
      // The longer interval stays for the rest of the polling: two such answers turn 5 s into 15
      // s.
      interval += std::chrono::seconds(5);
      continue;
    }
    if (res->status == 400 && error == "expired_token") return EnrollmentError(kExpiredText);
    if (res->status == 400 && error == "access_denied") return EnrollmentError(kDeclinedText);
    if (res->status == 400 && error == "invalid_grant") return EnrollmentError(kInvalidCodeText);
    // Server errors count as temporary and are retried at the same interval.
    if (res->status >= 500) continue;
    // Anything else is final, such as a 404, even if its body says authorization_pending.
    return failed();
  }
}

void Client::Cancel(const Context& ctx, std::string_view deviceCode) const {
  const std::map<std::string, std::string> body = {{"device_code", std::string(deviceCode)}};
  (void)send(ctx, "DELETE", "api/enrollment", &body, "");
}

base::Result<std::string> Client::ReplaceCredential(const Context& ctx, std::string_view deviceID,
                                                    std::string_view token) const {
  auto res = send(ctx, "POST", devicePath(deviceID, "/credential"), nullptr, token);
  if (!res.ok()) return failed();
  if (res->status == 401) return EnrollmentError(kUnauthorizedText);
  if (res->status != 200) return failed();
  auto j = decodeObject(res->body);
  std::string fresh = j ? base::GetString(*j, "deviceToken").value_or("") : "";
  // A 200 without a usable token is a failure, as the caller would have nothing to store.
  if (fresh.empty()) return failed();
  return fresh;
}

base::Error Client::RegisterIdentity(const Context& ctx, std::string_view deviceID, std::string_view token,
                                     EVP_PKEY* key) const {
  // Refused before anything is signed or sent.
  if (!key || deviceID.empty() || token.empty()) return failed();
  auto proof = SignIdentityRegistration(key, deviceID);
  if (!proof.ok()) return failed();
  const std::map<std::string, std::string> body = {{"publicKey", proof->publicKey},
                                                   {"signature", proof->signature}};
  auto res = send(ctx, "POST", devicePath(deviceID, "/identity"), &body, token);
  if (!res.ok()) {
    // Lets the caller tell a cancelled call from a failed one.
    if (auto err = ctx.Err()) return err;
    return failed();
  }
  if (res->status == 401) return EnrollmentError(kUnauthorizedText);
  if (res->status == 409) return EnrollmentError(kIdentityMismatchText);
  if (res->status != 200) return failed();
  auto j = decodeObject(res->body);
  std::string registered = j ? base::GetString(*j, "identityPublicKey").value_or("") : "";
  if (registered.empty()) return failed();
  // The server names the key it holds, and a 200 counts only if that is the key just sent. A
  // different one gives the same error as a 409.
  if (registered != proof->publicKey) return EnrollmentError(kIdentityMismatchText);
  return base::Error();
}

base::Error Client::Remove(const Context& ctx, std::string_view deviceID, std::string_view token) const {
  auto res = send(ctx, "DELETE", devicePath(deviceID, ""), nullptr, token);
  if (!res.ok()) return failed();
  // Only 204 means done; a 200 falls through to the general failure.
  if (res->status == 204) return base::Error();
  if (res->status == 401) return EnrollmentError(kUnauthorizedText);
  return failed();
}

base::Error Client::Report(const Context& ctx, std::string_view deviceID, std::string_view token,
                           const ReportReason& reason) const {
  const std::map<std::string, std::string> body = {{"reason", reason}};
  auto res = send(ctx, "POST", devicePath(deviceID, "/report"), &body, token);
  if (!res.ok()) return failed();
  if (res->status == 204) return base::Error();
  if (res->status == 401) return EnrollmentError(kUnauthorizedText);
  if (res->status == 429) return EnrollmentError(kRateLimitedText);
  return failed();
}

}  // namespace api
