/*
 * Turns the settings, the device credential and the identity key into files under one folder and
 * back again. Settings are kept as plain JSON, while the credential and the key pass through seal
 * before they are written and through unseal after a size-limited read. Reading settings falls
 * back to whatever could be decoded, whereas the key path returns an error, so an unreadable key
 * is not replaced. A Store caches no file contents, so each call goes by what is on disk. State
 * shared between calls is the mutex around identity key storage and the TAVILO_SYSTEM variable,
 * which is looked up at each seal.
 */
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

// Looked up again on each call, so a setenv takes effect at the very next seal. Values such as
// "true" or "01" count as unset.
bool machineScope() {
  const char* v = std::getenv("TAVILO_SYSTEM");
  return v && std::string_view(v) == "1";
}

std::string base64Encode(std::string_view in) {
  // Each started group of three bytes gives four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL one past that size, which lands on the string's own
  // terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard, padded Base64 (RFC 4648 section 4) only.
std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock by itself skips white space around the text, so the alphabet is checked here
  // first to keep the decoder strict.
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    // "=" passes only in the last two places, and in the second-last only when another one
    // follows: "QQ==" and "QUI=" are accepted, "QQ=A" is not.
    bool pad = c == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=');
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad)) return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" makes it return 3, and cutting 2 leaves
  // the single byte "A".
  size_t padding = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

bool hasSpaceOrLF(std::string_view s) { return s.find_first_of(" \n") != std::string_view::npos; }

// The result points into the caller's text, which must outlive it. Text that is all white space
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// A key left out here reads back through SettingsFromJson as the same empty text or false, so the
// round trip loses nothing.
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
  // DER is arbitrary bytes and a JSON string has to be valid UTF-8, hence the Base64.
  if (!imp.Identity.empty()) j["identity"] = base64Encode(imp.Identity);
  return j;
}

// A missing or null "settings", "token" or "identity" leaves that part empty and still succeeds,
// so a caller that needs all three has to check for them. Inside the settings object a null counts
// as a wrong type and is refused.
base::Result<StoreImport> StoreImportFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("import is not an object");
  StoreImport imp;
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("import settings are not an object");
    const char* texts[] = {"deviceName", "deviceID", "accountEmail"};
    const char* flags[] = {"remoteAccessPaused", "keepReachable", "allowTerminal"};
    // These checks come before SettingsFromJson because it would silently turn a value of the
    // wrong type into an empty one.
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
  // Given a null output pointer, i2d_PrivateKey allocates the buffer itself, so the bytes are
  // copied out and the buffer is released with OPENSSL_free.
  int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return base::Error::New("encode identity key failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<PrivateKey> DecodeIdentityKey(std::string_view der) {
  // d2i_PrivateKey advances this pointer past the bytes it consumed, which is what the check for
  // trailing bytes relies on.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return base::Error::New("not an elliptic-curve private key");
  // Ownership is taken before any further check, so each early return below frees the key.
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
  // A key can parse although its public point does not belong to its private number.
  // EVP_PKEY_check catches that mismatch.
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return base::Error::New("the key is inconsistent");
  return key;
}

const base::Error ErrStoredKeyUnusable = base::Error::New("the stored identity key can't be used");

platform::dataprotect::Protector& Store::sealer() const { return protector ? *protector : platform::dataprotect::Default(); }

base::Result<std::string> Store::seal(std::string_view data) const {
  uint32_t flags = platform::dataprotect::kUIForbidden | (machineScope() ? platform::dataprotect::kLocalMachine : 0);
  return sealer().Protect(data, flags);
}

// No scope is passed when opening, so data sealed for the user and data sealed for the machine are
// opened with the same flags.
base::Result<std::string> Store::unseal(std::string_view sealed) const {
  return sealer().Unprotect(sealed, platform::dataprotect::kUIForbidden);
}

// The folder is created on demand, so the first save into a new location works. Folder and file
// are readable by their owner alone.
base::Error Store::write(const std::string& path, std::string_view data) const {
  RETURN_IF_ERROR(base::MakeDirs(Dir, 0700));
  return base::WriteFileAtomic(path, data, 0600);
}

namespace {

// The top-level members of a settings file up to where it stops being JSON,
// so a file cut short keeps what came before the cut.
class SettingsSalvage : public nlohmann::json_sax<base::Json> {
 public:
  // Filled member by member during the parse, so it is usable even when the parse ends early. A
  // repeated key keeps its last value.
  base::Json found = base::Json::object();

  bool null() override { return take(nullptr); }
  bool boolean(bool v) override { return take(v); }
  bool number_integer(number_integer_t v) override { return take(v); }
  bool number_unsigned(number_unsigned_t v) override { return take(v); }
  bool number_float(number_float_t v, const string_t&) override { return take(v); }
  bool string(string_t& v) override { return take(v); }
  bool binary(binary_t&) override { return take(nullptr); }
  bool start_object(std::size_t) override { return enter(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  // Keys of nested objects are ignored, so a "deviceID" inside some other member is not mistaken
  // for the setting.
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  // Returning false ends the parse, but members already stored in found stay there.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // An empty key_ means that no member is waiting for a value. Elements of a top-level array also
  // arrive at depth 1, and having no key they are dropped.
  bool take(base::Json v) {
    if (depth_ == 1 && !key_.empty()) found[key_] = std::move(v);
    key_.clear();
    return true;
  }
  bool enter() {
    if (depth_ == 1) take(nullptr);  // a nested value is of the wrong type for every setting
    // The file's own opening brace takes depth_ from 0 to 1, which is why members are taken at
    // depth 1. Going past the limit returns false and stops the parse.
    return ++depth_ <= base::kMaxJsonDepth;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
  std::string key_;
};

}  // namespace

// A missing file is no damage: both halves come back empty. A file that can't be read gives empty
// settings together with a reason.
std::pair<Settings, std::string> Store::readSettings() const {
  auto text = base::ReadFileNoFollow(settingsPath(), kMaxStoreFile);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return {};
    if (base::Is(text.error(), base::ErrSymlink)) return {{}, "it is a symbolic link"};
    return {{}, text.error().Text()};
  }
  base::Json members = base::Json::object();
  std::string problem;
  if (auto j = base::ParseJson(*text); j.ok() && j->is_object()) {
    members = std::move(*j);
  } else if (j.ok()) {
    problem = "it is not a JSON object";
  } else {
    problem = text->empty() ? "it is empty" : "it is not complete JSON";
    // The failed parse left no partial document, so the text is parsed again as events. From
    // {"deviceID":"d1","accountEmail":"a@ the device identifier survives and the unfinished
    // address is dropped.
    SettingsSalvage salvage;
    (void)base::Json::sax_parse(text->begin(), text->end(), &salvage);
    members = std::move(salvage.found);
  }
  // These loops run their checks only while no problem is known, so the first one found is
  // reported. A member of the wrong type, such as "deviceID": 5, reads as empty while the others
  // still load.
  for (const char* k : {"deviceName", "deviceID", "accountEmail"})
    if (problem.empty() && members.contains(k) && !members[k].is_string()) problem = base::Sprintf("%q is not text", k);
  for (const char* k : {"remoteAccessPaused", "keepReachable", "allowTerminal"})
    if (problem.empty() && members.contains(k) && !members[k].is_boolean())
      problem = base::Sprintf("%q is not true or false", k);
  return {SettingsFromJson(members), problem};
}

// The reason for damage is dropped here, so an unreadable file looks the same to the caller as a
// missing one.
Settings Store::Load() const { return readSettings().first; }

base::Error Store::Save(const Settings& s) const {
  std::string text = base::DumpIndented(SettingsToJson(s));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return write(settingsPath(), text);
}

// The outer optional tells whether there is a file, and the inner result tells whether it could be
// used.
std::optional<base::Result<std::pair<std::string, std::string>>> Store::readCredential() const {
  auto sealed = base::ReadFileNoFollow(credentialPath(), kMaxStoreFile);
  if (!sealed.ok()) {
    if (base::Is(sealed.error(), base::ErrNotExist)) return std::nullopt;
    if (base::Is(sealed.error(), base::ErrSymlink)) return base::Error::New("it is a symbolic link");
    return sealed.error();
  }
  auto plain = unseal(*sealed);
  if (!plain.ok()) return base::Errorf("it can't be opened: %v", plain.error());
  // Trimming removes the line feed that SaveCredential appends. "dev-1 tok-1\n" then splits at its
  // first space into "dev-1" and "tok-1".
  std::string_view text = trimSpace(*plain);
  size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == text.size())
    return base::Error::New("it holds no device and key");
  return std::pair(std::string(text.substr(0, space)), std::string(text.substr(space + 1)));
}

// Comparing the identifier keeps a token stored for one device from being handed out for another.
std::optional<std::string> Store::Credential(std::string_view deviceID) const {
  if (deviceID.empty()) return std::nullopt;
  auto c = readCredential();
  if (!c || !c->ok() || (*c)->first != deviceID) return std::nullopt;
  return (*c)->second;
}

base::Error Store::SaveCredential(std::string_view deviceID, std::string_view token) const {
  // A space separates the two parts and a line feed ends the record. An identifier such as "dev 1"
  // would read back as "dev", with the rest moved into the token.
  if (deviceID.empty() || token.empty() || hasSpaceOrLF(deviceID) || hasSpaceOrLF(token))
    return base::Error::New("invalid credential");
  ASSIGN_OR_RETURN(std::string sealed, seal(std::string(deviceID) + " " + std::string(token) + "\n"));
  return write(credentialPath(), sealed);
}

// The result of unlink is dropped, so deleting a file that does not exist is no error.
void Store::DeleteCredential() const { unlink(credentialPath().c_str()); }
void Store::DeleteIdentityKey() const { unlink(identityPath().c_str()); }

base::Result<PrivateKey> Store::IdentityKey() const {
  // Held across reading, generating and writing, so of two threads that find no key the second
  // waits and then reads the key the first one stored.
  std::lock_guard lock(identityMu);
  auto sealed = base::ReadFileNoFollow(identityPath(), kMaxStoreFile);
  if (!sealed.ok()) {
    // A missing file is the one case that leads to a new key. After any other read failure the
    // file stays, because a fresh key would overwrite one that may still be good.
    if (!base::Is(sealed.error(), base::ErrNotExist))
      return base::Error::WithCause(sealed.error().Text(), ErrStoredKeyUnusable);
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!raw) return base::Error::New("generate identity key failed");
    PrivateKey key(raw, EVP_PKEY_free);
    // The new key is returned only once it is on disk. If encoding, sealing or writing fails it is
    // discarded, since a key that was used but not stored would be a different one after a
    // restart.
    ASSIGN_OR_RETURN(std::string der, EncodeIdentityKey(key));
    ASSIGN_OR_RETURN(std::string blob, seal(der));
    RETURN_IF_ERROR(write(identityPath(), blob));
    return key;
  }
  auto der = unseal(*sealed);
  if (!der.ok()) return base::Error::WithCause("stored identity key cannot be opened", ErrStoredKeyUnusable);
  auto key = DecodeIdentityKey(*der);
  if (!key.ok()) return base::Error::WithCause("stored identity key is corrupt", ErrStoredKeyUnusable);
  return key;
}

base::Error Store::SaveIdentityKey(std::string_view der) const {
  if (!DecodeIdentityKey(der).ok()) return base::Error::New("invalid identity key");
  std::lock_guard lock(identityMu);
  auto sealed = base::ReadFileNoFollow(identityPath(), kMaxStoreFile);
  if (!sealed.ok()) {
    if (!base::Is(sealed.error(), base::ErrNotExist)) return sealed.error();
    ASSIGN_OR_RETURN(std::string blob, seal(der));
    return write(identityPath(), blob);
  }
  auto stored = unseal(*sealed);
  // The unsealed bytes are compared, so the same key in another encoding is refused too. A stored
  // file that can't be opened also ends in the refusal below and is kept.
  if (stored.ok() && *stored == der) return base::Error();
  return base::Error::New("identity key does not match the existing enrollment");
}

// Goes through IdentityKey, so exporting creates and stores a key when there is none. It takes
// identityMu on the way and must not be called with that mutex held.
base::Result<std::string> Store::ExportIdentityKey() const {
  ASSIGN_OR_RETURN(PrivateKey key, IdentityKey());
  return EncodeIdentityKey(key);
}

}  // namespace agent
