/*
 * Turns the bytes of a signed update envelope into a manifest, or into the error that says why
 * not. Verify unpacks the JSON envelope, checks the Ed25519 signature over the decoded payload,
 * and only then parses that payload and tests its fields, channel, address and version; the first
 * step that fails decides the error. The helpers just return false or nullopt, which Verify turns
 * into an error. Apart from ErrNoNewerVersion, a failure returns an empty manifest.
 */
#include "internal/update/manifest.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace update {

const base::Error ErrNoNewerVersion = base::Error::New("no newer version");
const base::Error ErrMalformed = base::Error::New("the update manifest is malformed");
const base::Error ErrForeignSignature = base::Error::New("the update manifest's signature is not this channel's");
const base::Error ErrOtherChannel = base::Error::New("the update is for another channel");

const Trust& BuiltInTrust() {
  static const Trust trust{TAVILO_UPDATE_HOST, TAVILO_PUBLISHER, TAVILO_PINNED_ROOT};
  return trust;
}

// The closing slash matters to Verify, which uses this as a prefix: without it,
// /windows/production-x/ would pass for production.
std::string Channel::Directory() const { return "/windows/" + Name + "/"; }

std::string Channel::ManifestURL(std::string_view updateHost) const {
  return "https://" + std::string(updateHost) + Directory() + "latest.json";
}

std::optional<Channel> Named(std::string_view environmentName) {
  if (environmentName == "production") return Channel{"production", TAVILO_PRODUCTION_KEY};
  if (environmentName == "staging") return Channel{"staging", TAVILO_STAGING_KEY};
  return std::nullopt;
}

// The number of parts is checked before any of them is read, so "1.2" gives 0.0.0, while "1.2.x"
// gives 1.2.0; both are invalid.
Version ParseVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Version v;
  if (parts.size() != 3) return v;
  int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    int64_t n = 0;
    // from_chars takes a leading minus and stops at the first non-digit, hence the separate digit
    // test. Its error code catches overflow, such as 9223372036854775808.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // Canonical: digits only, no leading zero but "0" itself.
    bool digitsOnly = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || ec != std::errc() || end != p.data() + p.size() || (p.size() > 1 && p[0] == '0')) return v;
    *fields[i] = n;
  }
  v.valid = true;
  return v;
}

namespace {

// A string member: absent reads as "", present with another type fails.
bool stringField(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool verifyEd25519(const std::string& key, const std::string& message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // EVP_DigestVerify may return 0 or a negative number on failure, so only 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Absent members get past the reads but not the checks: size stays 0, sha256 has the wrong length,
// an empty version doesn't parse, and Verify's comparisons catch channel and url.
bool readManifest(const std::string& payload, Manifest& m) {
  auto parsed = base::ParseJson(payload);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const base::Json& j = *parsed;
  if (!stringField(j, "version", m.Version) || !stringField(j, "url", m.URL) || !stringField(j, "sha256", m.SHA256) ||
      !stringField(j, "channel", m.Channel)) {
    return false;
  }
  if (auto it = j.find("size"); it != j.end()) {
    if (it->is_number_unsigned()) {
      // Above INT64_MAX the cast would give a negative size, so such numbers are refused first.
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      m.Size = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      // Negative integers land here and fall to the range test below.
      m.Size = it->get<int64_t>();
    } else {
      return false;
    }
  }
  if (m.Size < 1 || m.Size > kMaxReleaseSize) return false;
  if (m.SHA256.size() != 64 || m.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  return ParseVersion(m.Version).valid;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL's scheme, user information, host and decoded path, read the way
// Go's net/url reads an absolute URL.
struct Url {
  // `host` keeps a port if there is one, and `userinfo` is set by any '@' in the authority, even
  // with nothing before it.
  std::string scheme, host, path;
  bool userinfo = false;
};
std::optional<Url> parseUrl(std::string_view text) {
  Url u;
  // The fragment goes first, so that no ':' or '?' inside it counts.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user information, so a@b@host yields host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = true;
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      u.path += rest[i];
      continue;
    }
    // Both digits must exist, so a path ending in "%7" fails; "%70" becomes 7 * 16 + 0 = 112, 'p'.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Verified Verify(std::string_view data, const Channel& channel, std::string_view running, const Trust& trust) {
  if (data.size() > kMaxManifestBytes) return {{}, ErrMalformed};
  auto envelope = base::ParseJson(data);
  // A channel key that doesn't decode to 32 bytes makes every manifest malformed, however good its
  // signature.
  auto key = base::DecodeBase64(channel.PublicKey);
  std::string payloadText, signatureText;
  if (!envelope.ok() || !envelope->is_object() || !key.ok() || key->size() != 32 ||
      !stringField(*envelope, "payload", payloadText) || !stringField(*envelope, "signature", signatureText)) {
    return {{}, ErrMalformed};
  }
  auto payload = base::DecodeBase64(payloadText);
  auto signature = base::DecodeBase64(signatureText);
  if (!payload.ok() || !signature.ok()) return {{}, ErrMalformed};
  if (!verifyEd25519(*key, *payload, *signature)) return {{}, ErrForeignSignature};

  Manifest m;
  if (!readManifest(*payload, m)) return {{}, ErrMalformed};
  if (m.Channel != channel.Name) return {{}, ErrOtherChannel};
  auto url = parseUrl(m.URL);
  // The scheme may be in either case, but the host must match to the letter, so a port or a
  // capital is refused. The path is compared after its escapes are decoded.
  if (!url || !equalFold(url->scheme, "https") || url->userinfo || url->host != trust.updateHost ||
      url->path.rfind(channel.Directory(), 0) != 0) {
    return {{}, base::Error::New("the update is not on " + trust.updateHost)};
  }

  // A `running` that isn't a version takes part with the numbers ParseVersion kept: "dev" counts
  // as 0.0.0.
  Version offered = ParseVersion(m.Version), current = ParseVersion(running);
  const int64_t a[] = {offered.major, offered.minor, offered.patch};
  const int64_t b[] = {current.major, current.minor, current.patch};
  // The first part that differs decides, as a number: 0.1.9 is older than 0.1.49 because 9 < 49.
  for (int i = 0; i < 3; ++i) {
    if (a[i] > b[i]) return {m, {}};
    if (a[i] < b[i]) break;
  }
  return {m, ErrNoNewerVersion};
}

}  // namespace update
