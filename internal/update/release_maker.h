// Releases made at test time: a test root and publisher certificate, a
// test channel key, the signed manifest and the zip archive, as the update
// host would serve them. Never the product's keys.
//
//   update::ReleaseMaker maker(dir.path());
//   auto release = maker.Make("0.2.0");               // both builds, signed
//   auto [m, err] = update::Verify(release.envelope, maker.channel, "0.1.0", maker.trust);
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/authenticode/test_signing.h"
#include "internal/update/manifest.h"

namespace update {

// An Ed25519 key pair of a test channel.
class ChannelKey {
 public:
  ChannelKey();
  ~ChannelKey();
  ChannelKey(const ChannelKey&) = delete;
  ChannelKey& operator=(const ChannelKey&) = delete;
  std::string PublicKey() const;                     // standard base64, 44 characters
  std::string Sign(const std::string& bytes) const;  // 64 raw bytes

 private:
  void* key_;  // EVP_PKEY
};

// {"payload": base64(payload), "signature": base64(sign(payload))}.
std::string SignedEnvelope(const ChannelKey& key, const std::string& payload);
std::string ManifestJson(const Manifest& m);

struct ZipEntry {
  enum class Kind { kFile, kFolder, kSymlink };
  std::string name;
  std::string data;  // the link target for kSymlink
  Kind kind = Kind::kFile;
};
base::Error MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);
// Rewrites the uncompressed size that the central directory and the local
// header record for `name`, so the archive lies about it.
base::Error SetDeclaredSize(const std::string& zipPath, const std::string& name, uint32_t size);

struct Release {
  std::string archive;   // path of the zip
  std::string envelope;  // the manifest file's bytes
  Manifest manifest;
};

class ReleaseMaker {
 public:
  explicit ReleaseMaker(std::string workDir, std::string folderName = "tavilo");

  // The two builds and a licence text, each program signed by the
  // publisher, zipped, with a manifest of `version` on the channel.
  Release Make(const std::string& version);
  // The same, from the given files (".exe" and ".dll" are signed).
  Release Make(const std::string& version, const std::vector<ZipEntry>& files);
  // A manifest for an archive already written.
  Release Describe(const std::string& archive, const std::string& version);

  std::string workDir;
  std::string folderName;
  platform::authenticode::TestAuthority root = platform::authenticode::TestAuthority::New("Test Code Signing Root");
  platform::authenticode::TestSigner publisher;
  ChannelKey key;
  Channel channel;
  Trust trust;

 private:
  int made_ = 0;
};

}  // namespace update
