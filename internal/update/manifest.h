// The signed manifest of a release: which version the update host offers,
// where its archive lies and what it must hash to.
//
//   const update::Channel* channel = update::Named(env.Name);   // none in the local build
//   auto [manifest, err] = update::Verify(bytes, *channel, base::Version());
//   if (base::Is(err, update::ErrNoNewerVersion)) ...            // manifest is still set
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace update {

// The build's trust settings: the update host, the publisher's name as the
// signing certificate writes it, and the pinned root's SHA-256 (64
// lower-case hexadecimal digits).
struct Trust {
  std::string updateHost;
  std::string publisher;
  std::string pinnedRoot;
};
const Trust& BuiltInTrust();

struct Channel {
  std::string Name;       // "production" or "staging"
  std::string PublicKey;  // Ed25519, 32 bytes in standard base64

  std::string Directory() const;                               // "/windows/<name>/"
  std::string ManifestURL(std::string_view updateHost) const;  // https://host/windows/<name>/latest.json
};

// The built-in channel of an environment; none for any name but
// "production" and "staging".
std::optional<Channel> Named(std::string_view environmentName);

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Channel;
};

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  bool valid = false;
};
// Three canonical non-negative decimal numbers joined by dots. An invalid
// text keeps the numbers read before the first bad part.
Version ParseVersion(std::string_view text);

// A manifest file larger than this is refused before it is read.
inline constexpr size_t kMaxManifestBytes = 64 * 1024;
inline constexpr int64_t kMaxReleaseSize = 0x3FFFFFFF;

extern const base::Error ErrNoNewerVersion;     // "no newer version"
extern const base::Error ErrMalformed;          // "the update manifest is malformed"
extern const base::Error ErrForeignSignature;   // "the update manifest's signature is not this channel's"
extern const base::Error ErrOtherChannel;       // "the update is for another channel"

struct Verified {
  Manifest manifest;  // empty on every failure but ErrNoNewerVersion
  base::Error error;
};
// Checks the envelope's signature with the channel's key, the manifest's
// fields, its channel and address, and that it is newer than `running`.
Verified Verify(std::string_view data, const Channel& channel, std::string_view running,
                const Trust& trust = BuiltInTrust());

}  // namespace update
