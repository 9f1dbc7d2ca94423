#include "internal/terminal/utf8.h"

#include <algorithm>

namespace terminal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of bytes a lead byte announces; 0 for a byte that can't lead.
size_t seqLen(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The range Unicode's table of well-formed sequences allows for the second
// byte after `lead`.
bool secondOK(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

bool cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The length of the valid sequence at s[i], 0 when none is there; `partial`
// is set when the bytes up to the end are a correct beginning of one.
size_t validAt(std::string_view s, size_t i, bool* partial) {
  *partial = false;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = seqLen(b);
  if (n == 0) return 0;
  size_t have = std::min(n, s.size() - i);
  for (size_t k = 1; k < have; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? !secondOK(b, c) : !cont(c)) return 0;
  }
  if (have < n) {
    *partial = true;
    return 0;
  }
  return n;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  bool partial;
  for (size_t i = 0; i < s.size();) {
    size_t n = validAt(s, i, &partial);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string UTF8Stream::Stream(std::string_view data) {
  std::string in = std::move(pending_);
  pending_.clear();
  in.append(data);
  std::string out;
  out.reserve(in.size());
  bool partial;
  for (size_t i = 0; i < in.size();) {
    size_t n = validAt(in, i, &partial);
    if (n > 0) {
      out.append(in, i, n);
      i += n;
    } else if (partial) {
      pending_.assign(in, i, std::string::npos);
      break;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

std::string UTF8Stream::Flush() {
  if (pending_.empty()) return {};
  // What is held is always one incomplete sequence: one run of invalid bytes.
  pending_.clear();
  return std::string(kReplacement);
}

size_t UTF8ChunkLen(std::string_view s) {
  size_t n = std::min(s.size(), kMaxPiece);
  // The longest valid prefix: walk whole sequences as far as n allows.
  size_t good = 0;
  bool partial;
  while (good < n) {
    size_t k = validAt(s.substr(0, n), good, &partial);
    if (k == 0) break;
    good += k;
  }
  return good > 0 ? good : n;
}

std::string_view SkipContinuation(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && i < 3 && cont(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace terminal
