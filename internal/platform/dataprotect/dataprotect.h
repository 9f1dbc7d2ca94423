// Data protection: seals small secrets (the device credential, the identity
// key) so that only the same account, or any process of the same computer in
// machine scope, can open them again. Shaped like CryptProtectData and
// CryptUnprotectData: the caller passes flags, and the sealed bytes record
// their scope, so opening needs no scope flag.
//
//   dataprotect::Protector& p = platform::dataprotect::Default();
//   ASSIGN_OR_RETURN(std::string sealed, p.Protect(secret, platform::dataprotect::kUIForbidden));
//   ASSIGN_OR_RETURN(std::string plain, p.Unprotect(sealed, platform::dataprotect::kUIForbidden));
//
// Both operations are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace platform::dataprotect {

inline constexpr uint32_t kUIForbidden = 1;   // CRYPTPROTECT_UI_FORBIDDEN
inline constexpr uint32_t kLocalMachine = 4;  // CRYPTPROTECT_LOCAL_MACHINE

// Opening a blob failed: damaged, sealed by another account or computer, or
// its scope's key is missing. Every Unprotect failure of that kind wraps it.
extern const base::Error ErrCannotOpen;

class Protector {
 public:
  virtual ~Protector() = default;
  // Seals `data` (empty is fine) in user scope, or machine scope when `flags`
  // holds kLocalMachine.
  virtual base::Result<std::string> Protect(std::string_view data, uint32_t flags) = 0;
  virtual base::Result<std::string> Unprotect(std::string_view sealed, uint32_t flags) = 0;
};

// Where the Linux backing keeps its per-scope keys. The user key lies outside
// every configuration folder, so copying such a folder does not carry it.
struct KeyLocations {
  std::string userKey;     // owner-only (0600) in an owner-only folder
  std::string machineKey;  // 0640 in a 0750 folder, both of LocalService's group
};

// $XDG_DATA_HOME (or $HOME/.local/share)/tavilo-dataprotect/user.key and
// tavilo-dataprotect/machine.key in the Windows folder (see folders.h).
KeyLocations DefaultKeyLocations();

// AES-256-GCM under a random per-scope key that is created on first use.
// A machine key made by root is given LocalService's group, so the broker,
// which runs as LocalService, opens what the host service sealed and the
// other way round, as machine scope allows on Windows.
std::unique_ptr<Protector> NewLinuxProtector(KeyLocations keys);

// Makes the machine key at `keys` when it is missing and hands it and its
// folder to LocalService's group; needs root. The service manager calls it
// as it starts: LocalService can't make a folder in the Windows folder, and
// on Windows the machine's key exists before any service runs.
base::Error PrepareMachineKey(const KeyLocations& keys);

// The process's protector: the Linux backing at DefaultKeyLocations().
Protector& Default();

}  // namespace platform::dataprotect
