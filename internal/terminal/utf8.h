// UTF-8 for console output: the stream repair that carries a character split
// across reads over to the next one, and the cut of output into messages of
// at most 2048 bytes that end on character boundaries.
//
//   terminal::UTF8Stream s;
//   std::string a = s.Stream("\xE2\x82");   // "" : held back
//   std::string b = s.Stream("\xAC!");      // "€!"
//   std::string rest = s.Flush();           // at the end of the output
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace terminal {

inline constexpr size_t kMaxPiece = 2048;

bool ValidUTF8(std::string_view s);

// Valid UTF-8 out of any bytes: a byte that begins no valid sequence becomes
// U+FFFD; an incomplete but correct beginning at the end of a read is held
// for the next.
class UTF8Stream {
 public:
  std::string Stream(std::string_view data);
  // What is still held, each run of its invalid bytes as one U+FFFD.
  std::string Flush();

 private:
  std::string pending_;
};

// The length of the first message's piece of `s`: the longest valid prefix
// of at most kMaxPiece bytes, or kMaxPiece (or all of s) when there is none.
size_t UTF8ChunkLen(std::string_view s);

// `s` without the continuation bytes it starts with: a replay cut at a byte
// position may begin inside a character.
std::string_view SkipContinuation(std::string_view s);

}  // namespace terminal
