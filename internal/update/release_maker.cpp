/*
 * Builds signed releases for the tests, and archives that break the rules. Make writes the files,
 * has `publisher` sign the executables, zips them with their signatures and hands the archive to
 * Describe, which hashes it and signs a manifest with `key`. `channel` and `trust` hold the
 * matching public key, host and root, so these are the ones Verify must be given.
 */
#include "internal/update/release_maker.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <cctype>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/update/archive.h"

namespace update {

ChannelKey::ChannelKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
ChannelKey::~ChannelKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ChannelKey::PublicKey() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len);
  return base::Base64(std::string_view(reinterpret_cast<char*>(raw), len));
}

// One call signs the whole message, as Ed25519 takes no separate digest. The result is the raw 64
// bytes, not base64.
std::string ChannelKey::Sign(const std::string& bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string SignedEnvelope(const ChannelKey& key, const std::string& payload) {
  base::Json j;
  j["payload"] = base::Base64(payload);
  // Signs the payload itself, not its base64 text, because Verify decodes before it checks.
  j["signature"] = base::Base64(key.Sign(payload));
  return base::DumpCompact(j);
}

std::string ManifestJson(const Manifest& m) {
  base::Json j;
  j["version"] = m.Version;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  j["channel"] = m.Channel;
  return base::DumpCompact(j);
}

base::Error MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return base::Error::New("zip_open " + path);
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == ZipEntry::Kind::kFolder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip doesn't copy the data and reads it only in zip_close, so `entries` must stay
      // unchanged until then, and `e` must be a reference rather than a copy.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes over the source only when it succeeds.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) {
      base::Error failed = base::Error::New("zip add " + e.name + ": " + zip_strerror(za));
      zip_discard(za);
      return failed;
    }
    mode_t mode = e.kind == ZipEntry::Kind::kSymlink ? (S_IFLNK | 0777)
                  : e.kind == ZipEntry::Kind::kFolder ? (S_IFDIR | 0755)
                                                       : (S_IFREG | 0644);
    // The mode goes in the upper 16 bits: a folder's 040755 is 0x41ED, stored as 0x41ED0000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  if (zip_close(za) != 0) {
    base::Error failed = base::Error::New(std::string("zip_close: ") + zip_strerror(za));
    zip_discard(za);
    return failed;
  }
  return {};
}

// Overwrites the uncompressed size in the entry's two headers and leaves its data and checksum
// alone.
base::Error SetDeclaredSize(const std::string& zipPath, const std::string& name, uint32_t size) {
  ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(zipPath));
  auto put32 = [&](size_t at, uint32_t v) {
    // Zip numbers are little-endian: 5000 is 0x1388 and becomes 88 13 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto get16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
  };
  int patched = 0;
  for (size_t i = 0; i + 46 <= bytes.size(); ++i) {
    // A central header has 46 fixed bytes before the name, with the name's length at 28 and the
    // size at 24. The bound is tested before the name is read.
    if (std::memcmp(&bytes[i], "PK\1\2", 4) == 0 && i + 46 + get16(i + 28) <= bytes.size() &&
        bytes.compare(i + 46, get16(i + 28), name) == 0 && get16(i + 28) == name.size()) {
      put32(i + 24, size);
      ++patched;
    } else if (std::memcmp(&bytes[i], "PK\3\4", 4) == 0 && i + 30 + get16(i + 26) <= bytes.size() &&
               get16(i + 26) == name.size() && bytes.compare(i + 30, name.size(), name) == 0) {
      // A local header has 30 fixed bytes, with the name's length at 26 and the size at 22.
      put32(i + 22, size);
      ++patched;
    }
  }
  // One hit in each header is right; a missing or repeated name gives another count, and nothing
  // is written.
  if (patched != 2) return base::Error::New("entry " + name + " not found in " + zipPath);
  return base::WriteFileAtomic(zipPath, bytes, 0644);
}

ReleaseMaker::ReleaseMaker(std::string workDir, std::string folderName)
    : workDir(std::move(workDir)), folderName(std::move(folderName)) {
  publisher = root.Issue("Tavilo Test Publisher", {"Tavilo Test Publisher"});
  channel = Channel{"production", key.PublicKey()};
  trust = Trust{"updates.example.test", "Tavilo Test Publisher", root.RootSha256()};
}

Release ReleaseMaker::Make(const std::string& version) {
  return Make(version, {{folderName + ".exe", "MZ console build " + version},
                        {folderName + "-app.exe", "MZ windowed build " + version},
                        {"LICENSE.txt", "licence text"}});
}

Release ReleaseMaker::Make(const std::string& version, const std::vector<ZipEntry>& files) {
  std::string base = workDir + "/release-" + std::to_string(++made_);
  (void)base::MakeDirs(base + ".files", 0755);
  std::vector<ZipEntry> entries;
  for (const auto& f : files) {
    entries.push_back(f);
    // Only .exe and .dll files get a signature, in any letter case.
    std::string ext = f.name.size() >= 4 ? f.name.substr(f.name.size() - 4) : "";
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (f.kind != ZipEntry::Kind::kFile || (ext != ".exe" && ext != ".dll")) continue;
    std::string local = base + ".files/" + f.name;
    // A true Error means failure: the entry then stays in the archive without a .p7s.
    if (base::WriteFileAtomic(local, f.data, 0644) || publisher.Sign(local)) continue;
    auto sig = base::ReadFile(local + ".p7s");
    if (sig.ok()) entries.push_back({f.name + ".p7s", *sig});
  }
  std::string archive = base + ".zip";
  (void)MakeZip(archive, entries);
  return Describe(archive, version);
}

Release ReleaseMaker::Describe(const std::string& archive, const std::string& version) {
  // Hashes the finished file, so an archive altered later needs a new Describe to match its
  // manifest.
  FileDigest d = Digest(archive);
  Manifest m{version, "https://" + trust.updateHost + channel.Directory() + "tavilo-" + version + ".zip", d.sha256,
             d.bytes, channel.Name};
  return Release{archive, SignedEnvelope(key, ManifestJson(m)), m};
}

}  // namespace update
