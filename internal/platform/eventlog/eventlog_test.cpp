/*
 * Writes two events through the real Linux log into a temporary Windows folder, then reads the
 * file back to check escaping, the length cut and the line count. Refused source names are checked
 * last.
 */
#include "internal/platform/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace platform::eventlog {
namespace {

TEST(EventLogTest, EachEventIsOneLineInTheWindowsFolder) {
  base::TempDir dir;
  base::ScopedEnv env;
  env.Set("WINDIR", dir.path());
  EventLog& log = Default();
  ASSERT_FALSE(log.Report("tavilo-host", Type::kError, 1, "couldn't hold\nthe folders \x01 \\ end"));
  // 100 characters over the limit, so exactly kMaxMessageBytes of them must come back.
  ASSERT_FALSE(log.Report("tavilo-host", Type::kInformation, 7, std::string(kMaxMessageBytes + 100, 'm')));
  auto text = base::ReadFile(dir.Path("eventlog/Application.log"));
  ASSERT_TRUE(text.ok()) << text.error().Text();
  size_t first = text->find('\n');
  ASSERT_NE(first, std::string::npos);
  std::string line = text->substr(0, first);
  EXPECT_NE(line.find(" error tavilo-host 1 couldn't hold\\nthe folders \\x01 \\\\ end"), std::string::npos) << line;
  // 15 is the length of " tavilo-host 7 ", so what remains is the message and its newline.
  std::string second = text->substr(text->find(" tavilo-host 7 ", first) + 15);
  // False positive: GCC 12 (bug 105651) misreads appending to a temporary string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  EXPECT_EQ(second, std::string(kMaxMessageBytes, 'm') + "\n");
#pragma GCC diagnostic pop
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2);

  EXPECT_TRUE(log.Report("", Type::kError, 1, "x"));
  // 300 bytes is over the 256 allowed for a source.
  EXPECT_TRUE(log.Report(std::string(300, 's'), Type::kError, 1, "x"));
}

}  // namespace
}  // namespace platform::eventlog
