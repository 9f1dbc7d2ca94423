/*
 * Signs a small file with test authorities and checks what the verifier reports or refuses. The
 * fixture gives each test its own folder, root, signer and a verifier that trusts just that root.
 * Sign writes the signature beside the file, and the failure cases then alter the file, the
 * signature or the signer, so that one thing is wrong at a time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/authenticode/authenticode.h"
#include "internal/platform/authenticode/test_signing.h"

namespace platform::authenticode {
namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class AuthenticodeTest : public ::testing::Test {
 public:
  void SetUp() override {
    file = dir.Path("tavilo.exe");
    // The content needs no program format, since the signature is detached and covers the bytes as
    // they are.
    ASSERT_FALSE(base::WriteFileAtomic(file, "MZ program bytes", 0755));
  }
  base::TempDir dir;
  std::string file;
  // Must stay above signer and verifier, which are made from it in declaration order.
  TestAuthority ca = TestAuthority::New("Test Code Signing Root");
  TestSigner signer = ca.Issue("Tavilo", {"Tavilo"});
  std::unique_ptr<Verifier> verifier = NewVerifier(ca.Pem());
};

TEST_F(AuthenticodeTest, SignedFileGivesSignerRootAndTimestamp) {
  ASSERT_FALSE(signer.Sign(file));
  auto info = verifier->Verify(file, true);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->subject.commonName, "Tavilo");
  EXPECT_EQ(info->subject.organizations, std::vector<std::string>{"Tavilo"});
  // RFC 2253 text lists a name's entries last first, so O comes before a CN that is stored ahead
  // of it.
  EXPECT_EQ(info->subject.text, "O=Tavilo,CN=Tavilo");
  EXPECT_EQ(hex(info->rootSha256), ca.RootSha256());
  EXPECT_TRUE(info->timestamped);

  // Signing again replaces the first signature, so the same file now has one without a token.
  ASSERT_FALSE(signer.Sign(file, {.timestamped = false}));
  info = verifier->Verify(file, false);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_FALSE(info->timestamped);
}

// Only a token that verifies counts as a timestamp: one the authority
// signed over this signer's signature, at a time the signing certificate
// was valid. The signature itself stays valid either way.
TEST_F(AuthenticodeTest, OnlyAVerifiedTokenIsATimestamp) {
  struct Case {
    const char* name;
    Token token;
    bool timestamped;
  };
  const Case cases[] = {
      {"valid token", Token::kValid, true},
      {"empty attribute", Token::kEmpty, false},
      {"token over other bytes", Token::kOverOtherBytes, false},
      {"authority under another root", Token::kUntrustedAuthority, false},
      {"dated before the signing certificate", Token::kBeforeSigningCertificate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(signer.Sign(file, {.token = c.token}));
    auto info = verifier->Verify(file, true);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->timestamped, c.timestamped);
  }
}

TEST_F(AuthenticodeTest, BadSignaturesAreRefused) {
  struct Case {
    const char* name;
    // Runs on a freshly written, unsigned file and brings about the one fault under test.
    std::function<void(AuthenticodeTest&)> arrange;
    bool plainNoSignature;  // the bare "it has no valid signature"
  };
  const Case cases[] = {
      {"no signature file", [](AuthenticodeTest&) {}, true},
      {"file changed after signing",
       [](AuthenticodeTest& t) {
         ASSERT_FALSE(t.signer.Sign(t.file));
         ASSERT_FALSE(base::WriteFileAtomic(t.file, "MZ other bytes", 0755));
       },
       false},
      {"signer from another root",
       [](AuthenticodeTest& t) {
         // Has the same common name and organization as the fixture's signer, so only the root can
         // be the ground for refusal.
         auto other = TestAuthority::New("Other Root").Issue("Tavilo", {"Tavilo"});
         ASSERT_FALSE(other.Sign(t.file));
       },
       false},
      {"signature file is garbage",
       [](AuthenticodeTest& t) { ASSERT_FALSE(base::WriteFileAtomic(t.file + ".p7s", "not DER", 0644)); }, false},
      {"signature file over its limit",
       [](AuthenticodeTest& t) {
         // One byte over the limit of 1048576.
         ASSERT_FALSE(base::WriteFileAtomic(t.file + ".p7s", std::string((1 << 20) + 1, '0'), 0644));
       },
       false},
      {"signature file is a symlink",
       [](AuthenticodeTest& t) {
         // The link leads to a good signature over the same bytes as the file, so following it
         // would make the check pass.
         ASSERT_FALSE(base::WriteFileAtomic(t.dir.Path("real"), "MZ program bytes", 0755));
         ASSERT_FALSE(t.signer.Sign(t.dir.Path("real")));
         ASSERT_EQ(symlink(t.dir.Path("real.p7s").c_str(), (t.file + ".p7s").c_str()), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the signature or link that the case before left; the first case has none, so the
    // result is ignored.
    unlink((file + ".p7s").c_str());
    ASSERT_FALSE(base::WriteFileAtomic(file, "MZ program bytes", 0755));
    c.arrange(*this);
    auto info = verifier->Verify(file, true);
    ASSERT_FALSE(info.ok());
    // Both kinds of failure begin with the same words, so the error itself is compared and not its
    // text.
    EXPECT_EQ(info.error() == ErrNoSignature, c.plainNoSignature) << info.error().Text();
    EXPECT_EQ(info.error().Text().rfind("it has no valid signature", 0), 0u) << info.error().Text();
  }
}

TEST_F(AuthenticodeTest, NoAnchorsTrustsNothing) {
  ASSERT_FALSE(signer.Sign(file));
  auto info = NewVerifier("")->Verify(file, true);
  ASSERT_FALSE(info.ok());
  // The colon matters: a signature was found and refused for a reason, unlike the bare error for a
  // file without one.
  EXPECT_EQ(info.error().Text().rfind("it has no valid signature: ", 0), 0u) << info.error().Text();
}

}  // namespace
}  // namespace platform::authenticode
