// The machine Path value as a list: entries separated by ";", compared
// ignoring (ASCII) case as Windows compares folder names; and folder names
// made comparable.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace install {

inline std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The path without "." and ".." steps or a trailing separator.
inline std::string cleanedPath(const std::string& p) {
  std::string c = std::filesystem::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// Every entry, empty ones included, in order.
inline std::vector<std::string> splitEntries(const std::string& value) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = value.find(';', b);
    out.push_back(value.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

inline std::string joinEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ";" : "") + entries[i];
  return out;
}

}  // namespace install
