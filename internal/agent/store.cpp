#include "internal/agent/store.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/dataprotect/dataprotect.h"

namespace agent {

namespace {

// Serialises key creation and replacement within the process: the dial
// thread and the loop may both ask for a key that does not exist yet.
std::mutex identityMu;

bool machineScope() {
  const char* v = std::getenv("TAVILO_SYSTEM");
  return v && std::string_view(v) == "1";
}

std::string base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard, padded Base64 (RFC 4648 section 4) only.
std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    bool pad = c == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=');
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad)) return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t padding = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

bool hasSpaceOrLF(std::string_view s) { return s.find_first_of(" \n") != std::string_view::npos; }

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

base::Json SettingsToJson(const Settings& s) {
  base::Json j = base::Json::object();
  if (!s.DeviceName.empty()) j["deviceName"] = s.DeviceName;
  if (!s.DeviceID.empty()) j["deviceID"] = s.DeviceID;
  if (!s.AccountEmail.empty()) j["accountEmail"] = s.AccountEmail;
  if (s.Paused) j["remoteAccessPaused"] = true;
  if (s.KeepReachable) j["keepReachable"] = true;
  if (s.AllowTerminal) j["allowTerminal"] = true;
  return j;
}

Settings SettingsFromJson(const base::Json& j) {
  Settings s;
  s.DeviceName = base::GetString(j, "deviceName").value_or("");
  s.DeviceID = base::GetString(j, "deviceID").value_or("");
  s.AccountEmail = base::GetString(j, "accountEmail").value_or("");
  s.Paused = base::GetBool(j, "remoteAccessPaused").value_or(false);
  s.KeepReachable = base::GetBool(j, "keepReachable").value_or(false);
  s.AllowTerminal = base::GetBool(j, "allowTerminal").value_or(false);
  return s;
}

base::Json StoreImportToJson(const StoreImport& imp) {
  base::Json j = base::Json::object();
  j["settings"] = SettingsToJson(imp.settings);
  j["token"] = imp.Token;
  if (!imp.Identity.empty()) j["identity"] = base64Encode(imp.Identity);
  return j;
}

base::Result<StoreImport> StoreImportFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("import is not an object");
  StoreImport imp;
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("import settings are not an object");
    const char* texts[] = {"deviceName", "deviceID", "accountEmail"};
    const char* flags[] = {"remoteAccessPaused", "keepReachable", "allowTerminal"};
    for (const char* k : texts)
      if (it->contains(k) && !(*it)[k].is_string()) return base::Errorf("import setting %q is not text", k);
    for (const char* k : flags)
      if (it->contains(k) && !(*it)[k].is_boolean()) return base::Errorf("import setting %q is not a flag", k);
    imp.settings = SettingsFromJson(*it);
  }
  if (auto it = j.find("token"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error::New("import token is not text");
    imp.Token = it->get<std::string>();
  }
  if (auto it = j.find("identity"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error::New("import identity is not text");
    auto der = base64Decode(it->get<std::string>());
    if (!der) return base::Error::New("import identity is not Base64");
    imp.Identity = std::move(*der);
  }
  return imp;
}

base::Result<std::string> EncodeIdentityKey(const PrivateKey& key) {
  if (!key) return base::Error::New("encode identity key: no key");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return base::Error::New("encode identity key failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<PrivateKey> DecodeIdentityKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return base::Error::New("not an elliptic-curve private key");
  PrivateKey key(raw, EVP_PKEY_free);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return base::Error::New("trailing bytes after the key");
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
      std::string_view(group) != SN_X9_62_prime256v1)
    return base::Error::New("not a P-256 key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return base::Error::New("the key is inconsistent");
  return key;
}

platform::dataprotect::Protector& Store::sealer() const { return protector ? *protector : platform::dataprotect::Default(); }

base::Result<std::string> Store::seal(std::string_view data) const {
  uint32_t flags = platform::dataprotect::kUIForbidden | (machineScope() ? platform::dataprotect::kLocalMachine : 0);
  return sealer().Protect(data, flags);
}

base::Result<std::string> Store::unseal(std::string_view sealed) const {
  return sealer().Unprotect(sealed, platform::dataprotect::kUIForbidden);
}

base::Error Store::write(const std::string& path, std::string_view data) const {
  RETURN_IF_ERROR(base::MakeDirs(Dir, 0700));
  return base::WriteFileAtomic(path, data, 0600);
}

Settings Store::Load() const {
  auto text = base::ReadFile(settingsPath(), 1 << 20);
  if (!text.ok()) return {};
  auto j = base::ParseJson(*text);
  if (!j.ok()) return {};
  return SettingsFromJson(*j);
}

base::Error Store::Save(const Settings& s) const {
  std::string text = base::DumpIndented(SettingsToJson(s));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return write(settingsPath(), text);
}

std::optional<std::string> Store::Credential(std::string_view deviceID) const {
  auto sealed = base::ReadFile(credentialPath(), 1 << 20);
  if (!sealed.ok()) return std::nullopt;
  auto plain = unseal(*sealed);
  if (!plain.ok() || deviceID.empty()) return std::nullopt;
  std::string_view text = trimSpace(*plain);
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(0, space), token = text.substr(space + 1);
  if (id != deviceID || token.empty()) return std::nullopt;
  return std::string(token);
}

base::Error Store::SaveCredential(std::string_view deviceID, std::string_view token) const {
  if (deviceID.empty() || token.empty() || hasSpaceOrLF(deviceID) || hasSpaceOrLF(token))
    return base::Error::New("invalid credential");
  ASSIGN_OR_RETURN(std::string sealed, seal(std::string(deviceID) + " " + std::string(token) + "\n"));
  return write(credentialPath(), sealed);
}

void Store::DeleteCredential() const { unlink(credentialPath().c_str()); }
void Store::DeleteIdentityKey() const { unlink(identityPath().c_str()); }

base::Result<PrivateKey> Store::IdentityKey() const {
  std::lock_guard lock(identityMu);
  auto sealed = base::ReadFile(identityPath(), 1 << 20);
  if (!sealed.ok()) {
    if (!base::Is(sealed.error(), base::ErrNotExist)) return sealed.error();
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!raw) return base::Error::New("generate identity key failed");
    PrivateKey key(raw, EVP_PKEY_free);
    ASSIGN_OR_RETURN(std::string der, EncodeIdentityKey(key));
    ASSIGN_OR_RETURN(std::string blob, seal(der));
    RETURN_IF_ERROR(write(identityPath(), blob));
    return key;
  }
  auto der = unseal(*sealed);
  if (!der.ok()) return base::Error::New("stored identity key cannot be opened");
  auto key = DecodeIdentityKey(*der);
  if (!key.ok()) return base::Error::New("stored identity key is corrupt");
  return key;
}

base::Error Store::SaveIdentityKey(std::string_view der) const {
  if (!DecodeIdentityKey(der).ok()) return base::Error::New("invalid identity key");
  std::lock_guard lock(identityMu);
  auto sealed = base::ReadFile(identityPath(), 1 << 20);
  if (!sealed.ok()) {
    if (!base::Is(sealed.error(), base::ErrNotExist)) return sealed.error();
    ASSIGN_OR_RETURN(std::string blob, seal(der));
    return write(identityPath(), blob);
  }
  auto stored = unseal(*sealed);
  if (stored.ok() && *stored == der) return base::Error();
  return base::Error::New("identity key does not match the existing enrollment");
}

base::Result<std::string> Store::ExportIdentityKey() const {
  ASSIGN_OR_RETURN(PrivateKey key, IdentityKey());
  return EncodeIdentityKey(key);
}

}  // namespace agent
