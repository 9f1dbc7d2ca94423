/*
 * Checks the SDDL and SID parser and printer against fixed texts, then the live security interface
 * on a temporary folder. The parser tests are table driven: a row is parsed and either compared
 * with its canonical form or must fail. The last test hands a real folder to uid 0 and then to uid
 * 1234, so it needs the right to change owners, normally root.
 */
#include "internal/platform/security/sddl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/base/testing.h"
#include "internal/platform/security/security.h"

namespace platform::security {
namespace {

TEST(SidTest, CanonicalFormsAndAliases) {
  struct Case {
    const char* text;
    const char* sid;  // nullptr: refused
  };
  // The number rows sit on the limits: 281474976710655 is 2^48 - 1 and passes as an authority, one
  // more fails; 4294967296 is 2^32, one too many for a sub-authority. The rows with a sign catch a
  // number parser that would take + or -.
  const Case cases[] = {
      {"SY", "S-1-5-18"},
      {"BA", "S-1-5-32-544"},
      {"LS", "S-1-5-19"},
      {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
      {"S-1-281474976710655-0", "S-1-281474976710655-0"},
      {"S-1-281474976710656-0", nullptr},
      {"S-1-5-4294967296", nullptr},
      {"S-1-5", nullptr},
      {"S-2-5-18", nullptr},
      {"S-1-05-18", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5--18", nullptr},
      {"s-1-5-18", nullptr},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
      {"XX", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sid = ParseSid(c.text);
    if (c.sid == nullptr) {
      EXPECT_FALSE(sid.ok());
    } else {
      ASSERT_TRUE(sid.ok()) << sid.error().Text();
      EXPECT_EQ(*sid, c.sid);
    }
  }
}

TEST(SddlTest, DescriptorsRoundTripInWindowsForm) {
  const char* texts[] = {
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;LS)(A;OICIIO;0x1301bf;;;LS)(A;;FX;;;S-1-5-21-1-2-3-1001)",
      "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)",
      "O:SYG:SYD:AI(D;ID;FW;;;WD)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto d = ParseSddl(text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(FormatSddl(*d), text);
  }
  // This input is valid but not in the printed form, so the output differs from it: the SIDs come
  // back as BA and SY, and 0x1F01FF as FA.
  auto d = ParseSddl("O:S-1-5-32-544D:(A;OICI;0x1F01FF;;;S-1-5-18)");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->owner, kAdministrators);
  EXPECT_EQ(FormatSddl(*d), "O:BAD:(A;OICI;FA;;;SY)");
}

TEST(SddlTest, MalformedTextsAreRefused) {
  // The mask 0x1FFFFFFFF needs 33 bits. The last text is 3 + 4096 = 4099 bytes long, over the
  // limit.
  const std::string cases[] = {
      "O:",
      "O:XXD:",
      "D:Q(A;;FA;;;SY)",
      "D:(A;;FA;;;SY",
      "D:(X;;FA;;;SY)",
      "D:(A;ZZ;FA;;;SY)",
      "D:(A;;FQ;;;SY)",
      "D:(A;;0x;;;SY)",
      "D:(A;;0x1FFFFFFFF;;;SY)",
      "D:(A;;FA;guid;;SY)",
      "D:(A;;FA;;;SY;extra)",
      "D:(A;;FA;;;)",
      "Q:SY",
      "D:P" + std::string(kMaxSddlBytes, 'P'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(ParseSddl(text).ok());
  }
}

TEST(SecurityTest, OwnerFromUidAndDaclInTheFile) {
  base::TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Security& s = Default();
  ASSERT_EQ(fchown(fd, 0, 0), 0);
  EXPECT_EQ(*s.Owner(fd), "S-1-5-18");
  ASSERT_EQ(fchown(fd, 1234, 0), 0);
  EXPECT_EQ(*s.Owner(fd), "S-1-5-21-0-0-0-1234");

  EXPECT_FALSE(s.Dacl(fd)->hasDacl);
  auto d = ParseSddl("O:BAD:P(A;OICI;FA;;;SY)(A;;0x1200a0;;;S-1-5-21-0-0-0-1000)");
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(s.SetDacl(fd, *d));
  auto back = s.Dacl(fd);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The text has no O: part, since what Dacl gives back names no owner, and 0x1200a0 prints as its
  // file code FX.
  EXPECT_EQ(FormatSddl(*back), "D:P(A;OICI;FA;;;SY)(A;;FX;;;S-1-5-21-0-0-0-1000)");
  close(fd);
}

}  // namespace
}  // namespace platform::security
