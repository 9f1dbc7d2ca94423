/*
 * Converts between argument lists and single command lines by the Windows quoting rules. Join
 * quotes each argument where needed, and Split reads the words after the first by the same rules;
 * the first, the program name, has no escapes.
 */
#include "internal/platform/commandline/command_line.h"

namespace platform::commandline {

// An empty argument becomes a pair of quotes, or it would vanish from the line.
std::string Quote(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Backslashes count only before a quote: double them there.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += Quote(a);
  }
  return out;
}

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: quotes group it and are dropped; no escapes.
  {
    std::string name;
    bool quoted = false;
    for (; i < line.size(); i++) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (blank(c) && !quoted) {
        break;
      } else {
        name += c;
      }
    }
    // An empty line has no words, but one that starts with a blank has an empty program name.
    if (line.empty()) return out;
    out.push_back(std::move(name));
  }
  for (;;) {
    while (i < line.size() && blank(line[i])) i++;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          n++;
          i++;
        }
        // Three backslashes and a quote give one backslash and a literal quote. After an even
        // number, the quote is left for the next turn, where it opens or closes quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            i++;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote is one literal quote and the quoting goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        i++;
        continue;
      }
      if (blank(c) && !quoted) break;
      arg += c;
      i++;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace platform::commandline
