// The HTTP seam of the API client: one request in, status and body out.
// The libcurl client verifies TLS always; tests give it their own CA file.
//
//   auto http = api::NewCurlClient({.timeout = std::chrono::seconds(20)});
//   ASSIGN_OR_RETURN(api::HttpResponse res, http->Do(ctx, req));
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/context.h"
#include "internal/base/error.h"

namespace api {

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Bytes of the answer's body kept; the rest is read and discarded.
  size_t bodyLimit = SIZE_MAX;
  // When set, the body is streamed here instead of kept, and the transfer
  // ends without an error once bodyLimit bytes have arrived. An error
  // returned here ends the transfer and is Do's error.
  std::function<base::Error(std::string_view)> sink;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // A redirect's target as an absolute address; "" when the answer is none.
  // Redirects are never followed here: the caller decides.
  std::string location;
};

// The answer's status line and headers may take this many bytes in all.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport error (connection, TLS, time-out, the context ending) is an
  // error; any HTTP status is a response. Safe from several threads at once.
  virtual base::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

struct CurlOptions {
  // Whole request: connection, headers and body. Zero means none.
  std::chrono::milliseconds timeout{0};
  // Extra trust anchors (PEM) instead of the system's; for tests.
  std::string caFile;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that reach a named host
  // on another address while TLS still checks the name; for tests.
  std::vector<std::string> connectTo;
};

std::shared_ptr<HttpClient> NewCurlClient(CurlOptions opts);

}  // namespace api
