// The two requests to the update host: the manifest, read into memory up
// to a limit, and the archive, streamed into a file and checked against
// its manifest. A redirect is followed only to the same host and port over
// HTTPS, at most kMaxRedirects times; any other is refused, so an answer
// can't send the updater to another host or to plain HTTP.
//
//   ASSIGN_OR_RETURN(std::string bytes, fetch(*http, ctx, channel.ManifestURL(host), update::kMaxManifestBytes));
//   RETURN_IF_ERROR(download(*http, ctx, root + "/download.zip", manifest));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/api/context.h"
#include "internal/api/http.h"
#include "internal/base/error.h"
#include "internal/update/manifest.h"

namespace autoupdate {

inline constexpr int kMaxRedirects = 10;

// "%s: HTTP %d" for any status but 200. A body longer than `limit` is cut
// there.
base::Result<std::string> fetch(api::HttpClient& client, const api::Context& ctx, const std::string& address,
                                size_t limit);

// The manifest's URL into `path` (created or truncated, 0666 before the
// umask), at most Size + 1 bytes, then CheckArchive of the file.
base::Error download(api::HttpClient& client, const api::Context& ctx, const std::string& path,
                     const update::Manifest& manifest);

// Whether `target` is on the same host and port as `origin`, over HTTPS.
bool sameHostOverHttps(std::string_view origin, std::string_view target);

}  // namespace autoupdate
