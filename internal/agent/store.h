// The store: what the agent remembers across restarts, in the configuration
// folder. A Store is only that folder; every operation reads or writes its
// files, and each file is replaced whole through one atomic write.
//
//   agent::Store store{dir};
//   agent::Settings s = store.Load();          // never fails
//   if (auto token = store.Credential(s.DeviceID)) connect(*token);
//   ASSIGN_OR_RETURN(agent::PrivateKey key, store.IdentityKey());
//
// Files: "settings.json" (indented JSON), "credential" (sealed
// "<device id> <token>\n") and "identity-key" (a sealed SEC 1 DER P-256 key).
// Sealing is in machine scope when TAVILO_SYSTEM is exactly "1", else in the
// user's scope.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/types.h>

#include "internal/base/error.h"
#include "internal/agent/settings.h"
#include "internal/base/json.h"

namespace platform::dataprotect {
class Protector;
}

namespace agent {

// The settings as JSON, keys in file order, empty values left out.
base::Json SettingsToJson(const Settings& s);
// Lenient: keys that are missing or of another type keep their empty value.
Settings SettingsFromJson(const base::Json& j);

// An enrolment in transit from the per-user folder to the machine-wide one.
struct StoreImport {
  Settings settings;
  std::string Token;
  std::string Identity;  // SEC 1 DER, unsealed; standard padded Base64 in JSON
  bool operator==(const StoreImport&) const = default;
};

base::Json StoreImportToJson(const StoreImport& imp);
// Strict about types: a key of the wrong type, or Base64 that does not
// decode, is an error.
base::Result<StoreImport> StoreImportFromJson(const base::Json& j);

using PrivateKey = std::shared_ptr<EVP_PKEY>;

// Wrapped by IdentityKey's errors for a key file that exists but can't be
// read, opened or decoded; a missing key is made instead.
extern const base::Error ErrStoredKeyUnusable;
// The largest store file read; anything longer is damaged.
inline constexpr size_t kMaxStoreFile = 1 << 20;

// The SEC 1 ("ECPrivateKey", RFC 5915) DER form with named curve and public key.
base::Result<std::string> EncodeIdentityKey(const PrivateKey& key);
// Decodes SEC 1 DER; fails unless the whole input is one valid P-256 key.
base::Result<PrivateKey> DecodeIdentityKey(std::string_view der);

// What Store::Open found when the agent core took the folder over.
struct StoreOpened {
  Settings settings;
  // For the person at the computer: which file was damaged and where it was
  // kept; empty when everything could be read.
  std::string notice;
  // The settings file is damaged and could not be set aside: it may still
  // hold an enrolment, so nothing may write over it.
  bool keepSettingsFile = false;
};

class Store {
 public:
  std::string Dir;
  // Seals and opens the credential and key; null means platform::dataprotect::Default().
  platform::dataprotect::Protector* protector = nullptr;

  // Values decoded before a damaged part of the file are kept.
  Settings Load() const;
  base::Error Save(const Settings& s) const;

  // Once at start, by the process that holds the folder's lock. Repairs a
  // world-writable folder or store file to owner-only, removes what
  // interrupted writes left, and sets damaged files aside (renamed with
  // ".damaged", never over another file) so that no later write replaces
  // them. Settings without a device identifier take it from a readable
  // credential. Everything repaired is logged; it never fails.
  StoreOpened Open() const;

  // The token stored for exactly `deviceID`; nothing when the file is
  // missing, cannot be opened or parsed, or belongs to another device.
  std::optional<std::string> Credential(std::string_view deviceID) const;
  // Both must be non-empty without spaces or line feeds ("invalid credential").
  base::Error SaveCredential(std::string_view deviceID, std::string_view token) const;
  void DeleteCredential() const;

  // Creates and stores a key when there is none. A damaged or foreign file is
  // an error ("stored identity key cannot be opened" / "... is corrupt") and
  // is never replaced.
  base::Result<PrivateKey> IdentityKey() const;
  // Stores `der` when no key is stored; succeeds without writing when the
  // same key is stored; any other stored key is refused.
  base::Error SaveIdentityKey(std::string_view der) const;
  base::Result<std::string> ExportIdentityKey() const;
  void DeleteIdentityKey() const;

  std::string settingsPath() const { return Dir + "/settings.json"; }
  std::string credentialPath() const { return Dir + "/credential"; }
  std::string identityPath() const { return Dir + "/identity-key"; }

 private:
  base::Error write(const std::string& path, std::string_view data) const;
  // The settings and, when the file exists but is damaged, what is wrong.
  std::pair<Settings, std::string> readSettings() const;
  // The credential's device identifier and token, or what is wrong; nothing
  // at all when there is no credential file.
  std::optional<base::Result<std::pair<std::string, std::string>>> readCredential() const;
  void repairModes() const;
  base::Result<std::string> seal(std::string_view data) const;
  base::Result<std::string> unseal(std::string_view sealed) const;
  platform::dataprotect::Protector& sealer() const;
};

}  // namespace agent

namespace env {
struct Environment;
}

namespace agent {

// Moving an enrolment from the per-user folder into the machine-wide one.
// Neither changes the user's folder, except for an identity key that
// loadUserStore may create there. Null `protector`: the process's own.
//
//   if (auto err = agent::MigrateSystemStore(env)) fail("Migrate enrollment: %v", err);

// The enrolment in $LOCALAPPDATA/<dir>, whatever ConfigDir says; nothing
// when that folder holds no device identifier.
base::Result<std::optional<StoreImport>> loadUserStore(const env::Environment& e,
                                                       platform::dataprotect::Protector* protector = nullptr);
// Sends the user's enrolment to the running service ("import-user-store")
// and returns its verdict; waits at most `wait` for the answer.
base::Error HandoffSystemStore(const env::Environment& e, platform::dataprotect::Protector* protector = nullptr,
                               std::chrono::milliseconds wait = std::chrono::seconds(60));
// Writes the user's enrolment into the machine-wide data folder, sealed in
// machine scope; TAVILO_SYSTEM is "1" only while it runs.
base::Error MigrateSystemStore(const env::Environment& e, platform::dataprotect::Protector* protector = nullptr);

}  // namespace agent
