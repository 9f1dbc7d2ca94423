/*
 * Sends one HTTP request per Do call on a fresh curl easy handle and blocks until it ends. Do
 * keeps a Transfer on its stack, and curl hands it back to onWrite, onHeader and onProgress while
 * curl_easy_perform runs. Those callbacks stop a transfer by their return value alone, so the
 * reason is left in the Transfer or the context, and Do reads it afterwards to choose between an
 * error and a response.
 */
#include <curl/curl.h>

#include <mutex>

#include "internal/api/http.h"
#include "internal/base/format.h"

namespace api {

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Transfer {
  const Context* ctx;
  size_t limit;
  std::string body;
  const std::function<base::Error(std::string_view)>* sink;
  size_t streamed = 0;
  bool cut = false;          // the sink's limit was reached
  base::Error sinkError;
  size_t headerBytes = 0;
  bool headersTooLong = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Nothing past the limit reaches the sink: with a limit of 1000 and a first chunk of 16384
  // bytes, take is 1000 and then cut is set. streamed never passes limit, so the subtraction
  // cannot wrap.
  if (*t->sink) {
    size_t take = std::min(len, t->limit - t->streamed);
    if (take > 0) {
      t->sinkError = (*t->sink)(std::string_view(data, take));
      if (t->sinkError) return 0;
      t->streamed += take;
    }
    if (t->streamed < t->limit) return len;
    t->cut = true;
    return 0;  // ends the transfer; Do sees `cut` and reports no error
  }
  // Keep up to the limit and swallow the rest: a short count would fail the transfer.
  if (t->body.size() < t->limit) t->body.append(data, std::min(len, t->limit - t->body.size()));
  return len;
}

size_t onHeader(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Summed over the whole transfer, since curl calls this once per header line.
  t->headerBytes += len;
  if (t->headerBytes <= kMaxHeaderBytes) return len;
  t->headersTooLong = true;
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(CurlOptions o) : opts_(std::move(o)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    if (auto err = ctx.Err()) return err;
    CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return base::Error::New("curl: cannot make a handle");
    CURL* c = curl.get();
    Transfer t{&ctx, req.bodyLimit, {}, &req.sink};

    SlistPtr headers(nullptr, curl_slist_free_all);
    for (const auto& [k, v] : req.headers) {
      std::string line = k + ": " + v;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) return base::Error::New("curl: out of memory");
      // next heads the same list that headers still owns, so ownership is dropped first; reset
      // alone would free that list. After a failed append the old list is still owned and gets
      // freed.
      headers.release();
      headers.reset(next);
    }
    // curl adds "Expect: 100-continue" and a form content type on its own; keep the wire to ours.
    std::vector<const char*> suppress = {"Expect:", "Accept:"};
    if (!req.body) suppress.push_back("Content-Type:");
    for (const char* line : suppress) {
      curl_slist* next = curl_slist_append(headers.get(), line);
      if (!next) return base::Error::New("curl: out of memory");
      headers.release();
      headers.reset(next);
    }

    long ms = static_cast<long>(opts_.timeout.count());
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      // At least 1, because 0 means no limit below: 0.4 ms left truncates to 0 and becomes 1. The
      // shorter limit wins, so 2500 ms left beats a timeout of 10000.
      long leftMs = std::max<long>(1, static_cast<long>(left.count()));
      if (ms == 0 || leftMs < ms) ms = leftMs;
    }

    CURLcode rc = CURLE_OK;
    // The first failure sticks and skips the later options, so one check after the last is enough.
    // curl_easy_setopt is variadic, so a value must already have the exact type curl reads, hence
    // 1L and the curl_off_t casts.
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
    };
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "GET") set(CURLOPT_HTTPGET, 1L);
    // POSTFIELDS turns the request into a POST, but CUSTOMREQUEST keeps the verb, so a DELETE can
    // carry a body. curl does not copy these bytes; req must stay alive until the perform returns.
    if (req.body) {
      set(CURLOPT_POSTFIELDS, req.body->data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
      set(CURLOPT_POSTFIELDS, "");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_USERAGENT, static_cast<const char*>(nullptr));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.caFile.empty()) set(CURLOPT_CAINFO, opts_.caFile.c_str());
    // curl keeps only the pointer, so this list, like headers, must outlive the perform.
    SlistPtr connectTo(nullptr, curl_slist_free_all);
    for (const auto& entry : opts_.connectTo) {
      curl_slist* next = curl_slist_append(connectTo.get(), entry.c_str());
      if (!next) return base::Error::New("curl: out of memory");
      connectTo.release();
      connectTo.reset(next);
    }
    if (connectTo) set(CURLOPT_CONNECT_TO, connectTo.get());
    if (ms > 0) set(CURLOPT_TIMEOUT_MS, ms);
    set(CURLOPT_WRITEFUNCTION, onWrite);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
    if (rc != CURLE_OK) return base::Errorf("curl option: %s", curl_easy_strerror(rc));

    rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto err = ctx.Err()) return base::Errorf("%s %s: %w", req.method, req.url, err);
    }
    // Stops by onHeader and onWrite come back as the same write error, so their flags are read
    // before the general rc check.
    if (t.headersTooLong) return base::Errorf("%s %s: the answer's headers are too long", req.method, req.url);
    if (t.sinkError) return t.sinkError;
    if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
    if (rc != CURLE_OK) return base::Errorf("%s %s: %s", req.method, req.url, curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse res{static_cast<int>(status), std::move(t.body), {}};
    char* redirect = nullptr;
    // Redirects are not followed, so curl gives the absolute target here. The string belongs to
    // the handle and dies with it.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) res.location = redirect;
    return res;
  }

 private:
  const CurlOptions opts_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient(CurlOptions opts) { return std::make_shared<CurlClient>(std::move(opts)); }

}  // namespace api
