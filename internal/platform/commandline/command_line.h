// Windows command lines: one text that the started program splits into its
// arguments by the rules of CommandLineToArgvW / the C runtime.
//
//   std::string line = platform::commandline::Join({exe, "service-host"});
//   // "\"C:\\Program Files\\Tavilo\\tavilo.exe\" service-host"
//   auto args = platform::commandline::Split(line);   // back to {exe, "service-host"}
//
// Quote gives an argument its quotes only when it needs them (empty, or
// holding a blank, a tab or a quote), doubling the backslashes that come
// before a quote or before the closing quote. Split reads the first word
// as a program name (quotes group, backslashes are plain) and the rest by
// the argument rules: 2n backslashes before a quote give n and the quote
// toggles quoting, 2n+1 give n and a literal quote, and a quote right after
// a closing one inside quotes ("") is a literal quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::commandline {

std::string Quote(std::string_view arg);
std::string Join(const std::vector<std::string>& args);
std::vector<std::string> Split(std::string_view line);

}  // namespace platform::commandline
