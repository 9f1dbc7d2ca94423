// The Linux backing of data protection: AES-256-GCM under a random 32-byte key
// per scope. Sealed bytes are
//   "TDP1" | scope ('U' or 'M') | key id (8) | nonce (12) | ciphertext | tag (16)
// where the key id is the start of SHA-256 of the key and the first 13 bytes
// are authenticated with the data, so a blob of another account or computer,
// or one with its scope byte changed, does not open.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/dataprotect/dataprotect.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/security/security.h"

namespace platform::dataprotect {


namespace {

constexpr std::string_view kMagic = "TDP1";
constexpr size_t kKeyBytes = 32, kIdBytes = 8, kNonceBytes = 12, kTagBytes = 16;
// 4 magic bytes, 1 scope byte and the 8-byte id make 13, so the smallest blob, with empty data, is
// 13 + 12 + 16 = 41 bytes.
constexpr size_t kHeaderBytes = 4 + 1 + kIdBytes;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Lets Unprotect recognise a foreign key before decrypting. The blob carries 8 of the digest's 32
// bytes, not bytes of the key.
std::string keyID(const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), kIdBytes);
}

// Passes a read error on unchanged, so callers can tell a missing key from a damaged one. Only
// ErrNotExist leads to a new key; replacing a damaged one would leave blobs sealed under the old
// key unopenable.
base::Result<std::string> readKey(const std::string& path) {
  ASSIGN_OR_RETURN(std::string key, base::ReadFile(path, 4096));
  if (key.size() != kKeyBytes) return base::Errorf("data protection key %s is damaged", path);
  // False positive: GCC 12 takes the moved 32-byte string for a short one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  return key;
#pragma GCC diagnostic pop
}

// The group that may read the machine key besides root: LocalService's.
gid_t serviceGroup() {
  passwd* pw = getpwuid(security::LocalServiceUid());
  return pw ? pw->pw_gid : 65534;
}

// The machine key's folder and file, as root makes or finds them: root's
// and LocalService's group's, with their modes (an older key was root's
// group alone, which shut the broker out).
base::Error shareMachineKey(const std::string& path) {
  // Without root this is a successful no-op, so createKey can call it for any machine key.
  if (geteuid() != 0) return {};
  const gid_t group = serviceGroup();
  for (auto [p, mode] : {std::pair{folderOf(path), mode_t{0750}}, std::pair{path, mode_t{0640}}}) {
    // Group and mode are changed through one descriptor, so both calls reach the same file.
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Errorf("open %s: %s", p, std::strerror(errno));
    // A uid of -1 leaves the owner as it is. errno is saved next because close may overwrite it.
    bool ok = fchown(fd, static_cast<uid_t>(-1), group) == 0 && fchmod(fd, mode) == 0;
    int err = errno;
    close(fd);
    if (!ok) return base::Errorf("share data protection key %s: %s", p, std::strerror(err));
  }
  return {};
}

// Creates the key exclusively: a key written by a racing process wins and is
// read back, so two processes never seal under different keys.
base::Result<std::string> createKey(const std::string& path, mode_t dirMode, mode_t fileMode, bool machine) {
  std::string dir = folderOf(path);
  RETURN_IF_ERROR(base::MakeDirs(dir, dirMode));
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1)
    return base::Error::New("data protection: the random source failed");
  // The temporary file sits beside the final one because link cannot cross file systems. mkstemp
  // writes the chosen name into tmp, which the unlink calls rely on.
  std::string tmp = path + ".new-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("create data protection key in %s: %s", dir, std::strerror(errno));
  // Mode and group are settled before the key bytes go in, so the bytes are not exposed under
  // other access. A short write counts as failure, and fsync precedes link so that the final name
  // refers to a fully written key.
  bool ok = fchmod(fd, fileMode) == 0 &&
            (!machine || geteuid() != 0 || fchown(fd, static_cast<uid_t>(-1), serviceGroup()) == 0) &&
            write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return base::Errorf("write data protection key %s: %s", path, std::strerror(err));
  }
  // link fails with EEXIST where rename would replace the file, so the first process to get here
  // wins. The loser drops its own key and goes on to readKey, which returns the winner's.
  int linked = link(tmp.c_str(), path.c_str());
  err = errno;
  unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST)
    return base::Errorf("store data protection key %s: %s", path, std::strerror(err));
  if (machine) RETURN_IF_ERROR(shareMachineKey(path));
  return readKey(path);
}

class LinuxProtector final : public Protector {
 public:
  explicit LinuxProtector(KeyLocations keys) : keys_(std::move(keys)) {}

  base::Result<std::string> Protect(std::string_view data, uint32_t flags) override {
    bool machine = (flags & kLocalMachine) != 0;
    const std::string& path = machine ? keys_.machineKey : keys_.userKey;
    auto key = readKey(path);
    if (!key.ok() && base::Is(key.error(), base::ErrNotExist))
      key = machine ? createKey(path, 0750, 0640, true) : createKey(path, 0700, 0600, false);
    if (!key.ok()) return base::Errorf("data protection: %w", key.error());

    std::string out;
    out.reserve(kHeaderBytes + kNonceBytes + data.size() + kTagBytes);
    out.append(kMagic);
    out.push_back(machine ? 'M' : 'U');
    out.append(keyID(*key));
    // GCM must not use the same nonce twice under one key, so a fresh random one is drawn per
    // call.
    std::string nonce(kNonceBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceBytes) != 1)
      return base::Error::New("data protection: the random source failed");
    out.append(nonce);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    // GCM ciphertext is as long as the plaintext; the extra 16 bytes take the tag, at offset
    // data.size().
    std::string cipher(data.size() + kTagBytes, '\0');
    auto* k = reinterpret_cast<const unsigned char*>(key->data());
    auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    auto* c = reinterpret_cast<unsigned char*>(cipher.data());
    // The null output marks the 13 header bytes as authenticated but not encrypted, and this must
    // come before the data. The tag can be fetched only after EncryptFinal.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(out.data()),
                          static_cast<int>(kHeaderBytes)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), c, &n, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), c + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, c + data.size()) != 1)
      return base::Error::New("data protection: encryption failed");
    out.append(cipher);
    return out;
  }

  // The flags are ignored: the scope byte in the blob selects the key. A missing key is an error
  // and is not created here, since a new one could not open old blobs.
  base::Result<std::string> Unprotect(std::string_view sealed, uint32_t) override {
    // The 41-byte minimum keeps the later substr offsets in range and the plainBytes subtraction
    // from wrapping below zero. A valid blob of exactly 41 bytes opens as an empty string.
    if (sealed.size() < kHeaderBytes + kNonceBytes + kTagBytes || sealed.substr(0, 4) != kMagic ||
        (sealed[4] != 'U' && sealed[4] != 'M'))
      return base::Errorf("%w: not sealed data", ErrCannotOpen);
    bool machine = sealed[4] == 'M';
    auto key = readKey(machine ? keys_.machineKey : keys_.userKey);
    if (!key.ok()) return base::Errorf("%w: %v", ErrCannotOpen, key.error());
    if (sealed.substr(5, kIdBytes) != keyID(*key))
      return base::Errorf("%w: sealed by another %s", ErrCannotOpen, machine ? "computer" : "account");

    std::string_view nonce = sealed.substr(kHeaderBytes, kNonceBytes);
    std::string_view body = sealed.substr(kHeaderBytes + kNonceBytes);
    size_t plainBytes = body.size() - kTagBytes;
    std::string plain(plainBytes, '\0');
    std::string tag(body.substr(plainBytes));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    // Mirrors Protect's order. The tag has to be set before DecryptFinal, which checks it over
    // header and ciphertext; until that succeeds the bytes in plain are unverified and must not be
    // returned.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key->data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(kHeaderBytes)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), p, &n, reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(plainBytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), p + n, &n) != 1)
      return base::Errorf("%w: the data is damaged", ErrCannotOpen);
    return plain;
  }

 private:
  const KeyLocations keys_;
};

}  // namespace

// A relative XDG_DATA_HOME is skipped and HOME comes next, then the password database.
// HOME=/home/user alone gives /home/user/.local/share/tavilo-dataprotect/user.key.
KeyLocations DefaultKeyLocations() {
  std::string data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    data = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::string(home) + "/.local/share";
  } else if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    data = std::string(pw->pw_dir) + "/.local/share";
  } else {
    data = "/nonexistent";  // no home: sealing fails rather than using a shared folder
  }
  auto windows = folders::Default().WindowsDir();
  std::string machine = windows.ok() ? *windows : "/nonexistent";
  return {data + "/tavilo-dataprotect/user.key", machine + "/tavilo-dataprotect/machine.key"};
}

// The 0750 folder gives the group no write access, so a process that has only the group's rights
// cannot create the key and needs it made beforehand. Running this again keeps an existing key and
// reapplies group and modes.
base::Error PrepareMachineKey(const KeyLocations& keys) {
  if (geteuid() != 0) return base::Error::New("preparing the machine key needs root");
  auto key = readKey(keys.machineKey);
  if (!key.ok() && base::Is(key.error(), base::ErrNotExist)) key = createKey(keys.machineKey, 0750, 0640, true);
  if (!key.ok()) return base::Errorf("data protection: %w", key.error());
  return shareMachineKey(keys.machineKey);
}

std::unique_ptr<Protector> NewLinuxProtector(KeyLocations keys) {
  return std::make_unique<LinuxProtector>(std::move(keys));
}

// Built once, on the first call, so later changes to the environment do not move the keys. The
// released pointer is never deleted, which keeps the reference usable during static destruction.
Protector& Default() {
  static Protector* p = NewLinuxProtector(DefaultKeyLocations()).release();
  return *p;
}

}  // namespace platform::dataprotect
