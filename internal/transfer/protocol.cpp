/*
 * Packs and unpacks the binary frames of a file transfer, and checks or cleans the names that
 * arrive with one. A frame is a 4-byte tag, the 16 raw bytes of the transfer id, a big-endian
 * 32-bit index and then the data. The name rules share one UTF-8 reader, which finds the character
 * bounds for trimming, counting and cutting. SafeFilename repairs a name where it can, while the
 * two path checks accept or refuse the text as it stands.
 */
#include "internal/transfer/protocol.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

namespace transfer {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence at s[i] and its code point; a byte that does
// not start a valid sequence counts as one character of its own.
size_t utf8At(std::string_view s, size_t i, uint32_t* cp) {
  // The byte is read before any check, so i must be below s.size(). The result is at least 1 even
  // for bad bytes, which keeps the callers' loops moving.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  // The mask strips the length bits: for E2 82 AC, n is 3 and the mask 0x0F leaves 2, then the two
  // six-bit parts build 0x82 and 0x20AC.
  uint32_t v = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

bool isSpace(uint32_t c) {
  // Takes code points, not bytes, since a no-break space is the two bytes C2 A0. The 0xFFFD given
  // for a bad byte isn't in the set, so trimming stops at it.
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp;
    size_t n = utf8At(s, b, &cp);
    if (!isSpace(cp)) break;
    b += n;
  }
  // For " a b ", b is 1; e goes to 2 after the a, stays there over the inner space and ends at 4,
  // which gives "a b". When all is space, e stays at b and the result is empty.
  size_t e = b;  // end of the last non-space character
  for (size_t i = b; i < s.size();) {
    uint32_t cp;
    size_t n = utf8At(s, i, &cp);
    i += n;
    if (!isSpace(cp)) e = i;
  }
  return std::string(s.substr(b, e - b));
}

// Start offsets of each character.
std::vector<size_t> characterStarts(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    uint32_t cp;
    i += utf8At(s, i, &cp);
  }
  return out;
}

bool reservedDeviceName(std::string_view element) {
  // Cut at the first dot, not the last, so "NUL.tar.gz" is tested as NUL. Trailing spaces then go,
  // so "con .txt" matches too.
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == n) return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && std::isdigit(static_cast<unsigned char>(stem[3])))
    return true;
  // COM¹ and friends: superscript digits (U+00B9, U+00B2, U+00B3).
  if (stem.size() == 5 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] == '\xC2' &&
      (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3'))
    return true;
  return false;
}

bool elementUsableOnDisk(std::string_view e) {
  if (e.empty() || e == "." || e == "..") return false;
  for (char c : e) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr("<>:\"|?*\\/", c)) return false;
  }
  if (e.back() == '.' || e.back() == ' ') return false;
  return !reservedDeviceName(e);
}

}  // namespace

std::optional<UUIDBytes> ParseUUID(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  UUIDBytes out{};
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      i++;
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a hyphen. The last pair
    // starts at 34, which keeps i + 1 inside the 36 characters.
    int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string FormatUUID(const UUIDBytes& b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

std::string RandomUUID(bool upper) {
  UUIDBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Ids only tell transfers and temporaries apart; a weaker source still does.
    for (auto& x : b) x = static_cast<uint8_t>(std::rand());
  }
  // Sets the version and variant bits over the drawn ones: 0xAB becomes 0x4B in byte 6, and 0xFF
  // becomes 0xBF in byte 8.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return FormatUUID(b, upper);
}

std::string ValidIdentifier(std::string_view id) {
  if (id.size() > 64 || id.size() != 36 || !ParseUUID(id)) return "";
  return std::string(id);
}

std::optional<std::string> EncodeBinaryChunk(std::string_view id, int64_t index, std::string_view data) {
  auto uuid = ParseUUID(id);
  // The index is tested while it is still 64 bits wide; after the narrowing below, 4294967296
  // would look like 0.
  if (!uuid || index < 0 || index > int64_t{0xFFFFFFFF} || data.size() > kBinaryChunkBytes) return std::nullopt;
  std::string out;
  out.reserve(kFrameHeaderBytes + data.size());
  out.append(kFrameTag);
  out.append(reinterpret_cast<const char*>(uuid->data()), uuid->size());
  auto i = static_cast<uint32_t>(index);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((i >> shift) & 0xFF));
  out.append(data);
  return out;
}

std::optional<BinaryChunk> DecodeBinaryChunk(std::string_view frame) {
  // The length test comes first because the subtraction is unsigned and would wrap for a frame
  // shorter than the header.
  if (frame.size() < kFrameHeaderBytes || frame.substr(0, 4) != kFrameTag ||
      frame.size() - kFrameHeaderBytes > kBinaryChunkBytes)
    return std::nullopt;
  UUIDBytes b{};
  std::memcpy(b.data(), frame.data() + 4, 16);
  BinaryChunk c;
  c.id = FormatUUID(b, true);
  for (size_t k = 20; k < 24; k++) c.index = (c.index << 8) | static_cast<unsigned char>(frame[k]);
  c.data = frame.substr(kFrameHeaderBytes);
  return c;
}

std::pair<std::string, bool> SafeFilename(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    if (c == '\0') continue;
    s.push_back(c == '\\' ? '-' : c);
  }
  s = trimSpace(s);
  if (s.empty() || s == "." || s == "..") return {s, false};
  std::vector<size_t> starts = characterStarts(s);
  if (starts.size() > kMaxNameChars) {
    // starts[180] is where the 181st character begins, so the cut falls between characters. It
    // takes the end of the name, extension included.
    s.resize(starts[kMaxNameChars]);
    starts.resize(kMaxNameChars);
  }
  if (s.size() > kMaxNameBytes) {
    std::string ext;
    size_t dot = s.rfind('.');
    // Up to 20 bytes, dot included, count as an extension and outlast the byte cut; a longer tail
    // is shortened with the rest.
    if (dot != std::string::npos && s.size() - dot <= 20) ext = s.substr(dot);
    std::string part = s.substr(0, s.size() - ext.size());
    std::vector<size_t> ps = characterStarts(part);
    // ps holds the start of each character left, so resizing to the last one drops exactly that
    // character. ext is at most 20 bytes, so the limit is met before part runs out.
    while (!ps.empty() && part.size() + ext.size() > kMaxNameBytes) {
      part.resize(ps.back());
      ps.pop_back();
    }
    s = part + ext;
  }
  return {s, true};
}

std::optional<std::string> SafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos || path.front() == '/')
    return std::nullopt;
  // A volume name: "C:" and the like.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return std::nullopt;
  size_t i = 0;
  // The <= gives a trailing slash an empty last element: for "a/" the second round starts at 2,
  // the size, and is refused. For "a", i goes to 2, past the size of 1, and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    // An element that SafeFilename would shorten can't be created as it
    // stands: it is refused here, at the offer, not when the file is placed.
    if (e.empty() || e == "." || e == ".." || !SafeFilename(e).second || e.size() > kMaxNameBytes ||
        characterStarts(e).size() > kMaxNameChars)
      return std::nullopt;
    i = j + 1;
  }
  return std::string(path);
}

// Sets no length limit, while SafeRelativePath knows no device names, so neither check stands in
// for the other: "ab:c" passes there and fails here.
bool UsableOnDisk(std::string_view path) {
  if (path.empty()) return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (!elementUsableOnDisk(path.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

const char* LimitText(bool version2) { return version2 ? "1 TB" : "100 MB"; }

}  // namespace transfer
