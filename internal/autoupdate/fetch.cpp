/*
 * Fetches a resource over an HTTP client, either into memory or into a file that is then checked
 * against its manifest. Both ways share one redirect loop, which hands body parts to the caller's
 * sink and asks the caller to rewind before each further hop. A redirect is followed only when it
 * stays on the host of the first address and both are HTTPS. Any final status other than 200 is an
 * error.
 */
#include "internal/autoupdate/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/update/archive.h"

namespace autoupdate {

namespace {

struct Origin {
  std::string scheme, host;
};

// Handles ASCII only, so the comparison of hosts doesn't depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The scheme and the host with its port (":443" dropped for https), of an
// absolute address; nothing for one with user information or no host.
std::optional<Origin> originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Origin o{lowered(url.substr(0, sep)), lowered(authority)};
  if (o.scheme == "https" && o.host.ends_with(":443")) o.host.resize(o.host.size() - 4);
  return o;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// GET `address`, following redirects on the same host over HTTPS only.
// `rewind` is called before each further request, so a redirect's own body
// doesn't stay in the sink.
base::Result<api::HttpResponse> get(api::HttpClient& client, const api::Context& ctx, const std::string& address,
                                    api::HttpRequest req, const std::function<base::Error()>& rewind) {
  req.method = "GET";
  req.url = address;
  for (int hops = 0;; ++hops) {
    if (hops > 0) RETURN_IF_ERROR(rewind());
    ASSIGN_OR_RETURN(api::HttpResponse res, client.Do(ctx, req));
    // A redirect status without a location can't be followed and is returned as it is. The callers
    // then reject it, as it isn't 200.
    if (!isRedirect(res.status) || res.location.empty()) return res;
    // Compared with the first address, not the previous hop. A location without "://" has no
    // origin and is refused as well.
    if (!sameHostOverHttps(address, res.location))
      return base::Errorf("%s: refused a redirect to another host or to plain HTTP", address);
    // Checked after the answer, so kMaxRedirects redirects are followed and the next one is an
    // error.
    if (hops == kMaxRedirects) return base::Errorf("%s: stopped after %d redirects", address, kMaxRedirects);
    req.url = res.location;
  }
}

}  // namespace

bool sameHostOverHttps(std::string_view origin, std::string_view target) {
  auto a = originOf(origin), b = originOf(target);
  return a && b && b->scheme == "https" && a->scheme == "https" && a->host == b->host;
}

base::Result<std::string> fetch(api::HttpClient& client, const api::Context& ctx, const std::string& address,
                                size_t limit) {
  std::string body;
  api::HttpRequest req{.headers = {{"Cache-Control", "no-cache"}}, .bodyLimit = limit};
  req.sink = [&](std::string_view part) {
    body += part;
    return base::Error();
  };
  auto rewind = [&] {
    body.clear();
    return base::Error();
  };
  ASSIGN_OR_RETURN(api::HttpResponse res, get(client, ctx, address, std::move(req), rewind));
  if (res.status != 200) return base::Errorf("%s: HTTP %d", address, res.status);
  return body;
}

base::Error download(api::HttpClient& client, const api::Context& ctx, const std::string& path,
                     const update::Manifest& manifest) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // download can't be written through one.
  base::Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.get() < 0) return base::Errorf("create %s: %s", path, std::strerror(errno));
  // One byte more than the manifest states, so a body that is too long isn't cut to exactly the
  // expected size. For a Size of 1000 the limit is 1001.
  api::HttpRequest req{.bodyLimit = static_cast<size_t>(manifest.Size) + 1};
  req.sink = [&](std::string_view part) {
    while (!part.empty()) {
      ssize_t n = write(file.get(), part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("write %s: %s", path, std::strerror(errno));
      // write may take only part of the data, so the loop goes on with the rest.
      part.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  };
  auto rewind = [&] {
    // Both calls are needed: truncating doesn't move the file offset, and the next write would
    // leave a gap of zeros at the start.
    if (ftruncate(file.get(), 0) != 0 || lseek(file.get(), 0, SEEK_SET) != 0)
      return base::Errorf("truncate %s: %s", path, std::strerror(errno));
    return base::Error();
  };
  auto res = get(client, ctx, manifest.URL, std::move(req), rewind);
  int closed = file.Close();
  // Saved at once, because later calls may change errno before the close error is reported.
  // Transfer and status errors come first, as they say more about the cause.
  int closeErrno = errno;
  if (!res.ok()) return res.error();
  if (res->status != 200) return base::Errorf("%s: HTTP %d", manifest.URL, res->status);
  if (closed != 0) return base::Errorf("close %s: %s", path, std::strerror(closeErrno));
  return update::CheckArchive(manifest, path);
}

}  // namespace autoupdate
