// A scripted HTTP client for the updater's tests: answers by address,
// streams bodies through the request's sink and limit as the real client
// does, and records what was asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/http.h"

namespace autoupdate::testing {

class FakeHttp final : public api::HttpClient {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
    base::Error error;  // a transport error instead of an answer
  };

  void Set(const std::string& url, Answer a) {
    std::lock_guard lock(mu_);
    answers_[url] = std::move(a);
  }
  // Called with each request's context and address before it is answered,
  // outside the lock.
  using Hook = std::function<void(const api::Context&, const std::string&)>;
  void OnRequest(Hook f) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(f);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t Count(const std::string& url) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& a : asked_) n += a == url;
    return n;
  }

  base::Result<api::HttpResponse> Do(const api::Context& ctx, const api::HttpRequest& req) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(req.url);
      hook = onRequest_;
    }
    if (hook) hook(ctx, req.url);
    if (auto err = ctx.Err()) return err;
    Answer a;
    {
      std::lock_guard lock(mu_);
      auto it = answers_.find(req.url);
      a = it == answers_.end() ? Answer{404, "not found", "", {}} : it->second;
    }
    if (a.error) return a.error;
    std::string_view body = a.body;
    if (body.size() > req.bodyLimit) body = body.substr(0, req.bodyLimit);
    if (req.sink) {
      RETURN_IF_ERROR(req.sink(body));
      return api::HttpResponse{a.status, "", a.location};
    }
    return api::HttpResponse{a.status, std::string(body), a.location};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<std::string> asked_;         // guarded by mu_
  Hook onRequest_;                         // guarded by mu_
};

}  // namespace autoupdate::testing
