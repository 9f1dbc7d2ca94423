// The agent server's HTTPS API: enrolment through a device-code approval,
// credential replacement, identity registration, removal and reports. Every
// answer becomes a result or an error whose text is a sentence for people
// (errors.h). Stateless: operations may run on several threads at once.
//
//   api::Client c = api::NewClient("https://agent.example");
//   ASSIGN_OR_RETURN(api::EnrollmentCode code, c.Start(ctx, "Office PC"));
//   ASSIGN_OR_RETURN(api::EnrolledComputer pc, c.Poll(ctx, code));   // blocks until decided
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/context.h"
#include "internal/api/errors.h"
#include "internal/api/http.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace api {

struct EnrollmentCode {
  std::string DeviceCode;
  std::string UserCode;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds
};

// A user code of exactly 8 bytes as "ABCD-EFGH"; any other unchanged.
std::string DisplayCode(const EnrollmentCode& code);

struct EnrolledComputer {
  std::string DeviceID;
  std::string DeviceToken;
  std::string AccountEmail;
  bool NewAccount = false;
};

// "unknown-account", "unwanted-access" or "asked-to-install".
using ReportReason = std::string;
bool ValidReportReason(std::string_view reason);

inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Client {
  std::string BaseURL;  // no trailing "/"
  // Sends the requests; when null, a libcurl client without time-out.
  std::shared_ptr<HttpClient> HTTP;
  // Replaces the wait between polls; by default ctx.Sleep.
  std::function<base::Error(const Context&, std::chrono::nanoseconds)> Sleep;
  // Replaces the clock for the poll deadline; by default the steady clock.
  std::function<base::SteadyTime()> Now;
  // Added to the enrolment start's body.
  std::map<std::string, std::string> Platform;

  base::Result<EnrollmentCode> Start(const Context& ctx, std::string_view name) const;
  // Polls until approved, declined, expired or ctx ends (then ctx's error).
  base::Result<EnrolledComputer> Poll(const Context& ctx, const EnrollmentCode& code) const;
  // Withdraws a pending code; the outcome is not reported.
  void Cancel(const Context& ctx, std::string_view deviceCode) const;
  base::Result<std::string> ReplaceCredential(const Context& ctx, std::string_view deviceID,
                                              std::string_view token) const;
  base::Error RegisterIdentity(const Context& ctx, std::string_view deviceID, std::string_view token,
                               EVP_PKEY* key) const;
  base::Error Remove(const Context& ctx, std::string_view deviceID, std::string_view token) const;
  base::Error Report(const Context& ctx, std::string_view deviceID, std::string_view token,
                     const ReportReason& reason) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  base::Result<Answer> send(const Context& ctx, std::string_view method, std::string_view path,
                            const std::map<std::string, std::string>* body, std::string_view token) const;
};

// BaseURL from the server URL, and a libcurl client with a 20 s limit per request.
Client NewClient(std::string_view serverURL, CurlOptions http = {.timeout = std::chrono::seconds(20)});

}  // namespace api
