#include "internal/platform/commandline/command_line.h"

#include <gtest/gtest.h>

namespace platform::commandline {
namespace {

TEST(CommandLineTest, SplitFollowsTheBackslashAndQuoteRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\T\\t.exe\" service-host", {"C:\\Program Files\\T\\t.exe", "service-host"}},
      // The program name takes backslashes as they stand, even before a quote.
      {"C:\\a\\\"b c\\\" x", {"C:\\a\\b c\\", "x"}},
      {"p  a\t\tb  ", {"p", "a", "b"}},
      {"p \"\"", {"p", ""}},
      {"p a\\\\b", {"p", "a\\\\b"}},       // backslashes not before a quote stay
      {"p a\\\"b", {"p", "a\"b"}},         // 2n+1 before a quote: n and a literal quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},  // 2n before a quote: n, and the quote groups
      {"p \"a\\\\\\\"b\"", {"p", "a\\\"b"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},  // "" inside quotes is a literal quote
      {"p \"unclosed arg", {"p", "unclosed arg"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p trailing\\", {"p", "trailing\\"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Split(c.line), c.args);
  }
}

TEST(CommandLineTest, JoinQuotesOnlyWhatNeedsItAndSplitsBack) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"C:\\dir\\x.exe", "C:\\dir\\x.exe"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // the closing quote is not escaped
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(Quote(c.arg), c.quoted);
    // Round trip through an argument position (not the program name).
    EXPECT_EQ(Split("p " + Quote(c.arg)), (std::vector<std::string>{"p", c.arg}));
  }
  const std::vector<std::string> args = {"C:\\Program Files\\Tavilo\\tavilo.exe", "console-host",
                                         "C:\\Data\\service\\token", "Global\\tavilo-console-stop1"};
  EXPECT_EQ(Split(Join(args)), args);
}

}  // namespace
}  // namespace platform::commandline
