/*
 * Tests the signature checks on two kinds of input. Releases from ReleaseMaker are unpacked into a
 * temporary folder and checked by a real verifier that is given the maker's test root.
 * FakeVerifier stands in where a test needs revocation errors or a record of the calls made. A
 * base::Error is true when it holds an error, so EXPECT_FALSE on one means success.
 */
#include "internal/update/signatures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/authenticode/fake_authenticode.h"
#include "internal/update/archive.h"
#include "internal/update/release_maker.h"

namespace update {
namespace {

namespace authenticode = platform::authenticode;

// Shared setup for the tests that check releases. Member order matters: maker works inside dir,
// and verifier is built from maker's root certificate, so each must be declared after what it
// uses.
class SignaturesTest : public ::testing::Test {
 protected:
  // Unpacks a release made with `files` and checks it as the callers do.
  base::Error check(const std::vector<ZipEntry>& files) {
    Release r = maker.Make("0.2.0", files);
    // The counter gives every unpacking its own folder, so no files are left over from an earlier
    // one.
    std::string staging = dir.Path("staging-" + std::to_string(++n));
    RETURN_IF_ERROR(CheckArchive(r.manifest, r.archive));
    RETURN_IF_ERROR(Unpack(r.archive, staging, "tavilo"));
    auto v = verifier.get();
    return RequireSigned(staging, [v](const std::string& p) { return VerifyAuthenticode(p, *v); }, maker.trust);
  }
  const ZipEntry console{"tavilo.exe", "console"};
  const ZipEntry windowed{"tavilo-app.exe", "windowed"};
  base::TempDir dir;
  ReleaseMaker maker{dir.path()};
  std::unique_ptr<authenticode::Verifier> verifier = authenticode::NewVerifier(maker.root.Pem());
  int n = 0;
};

TEST_F(SignaturesTest, ReleaseSignedByThePublisherPasses) {
  // The upper-case "helper.DLL" must be signed like the others, while the licence text is passed
  // over for its extension.
  EXPECT_FALSE(check({console, windowed, {"helper.DLL", "lib"}, {"LICENSE.txt", "text"}}));
}

TEST_F(SignaturesTest, SignerChecksName) {
  auto otherRoot = authenticode::TestAuthority::New("Other Root");
  struct Case {
    const char* name;
    authenticode::TestSigner signer;
    authenticode::SignOptions options;
    std::string text;
  };
  const std::string prefix = "tavilo-app.exe isn't signed by Tavilo Test Publisher: ";
  // Each case breaks one rule of CheckPublisher. The text in brackets is the common name, even
  // when that is right and the second organisation is at fault; without a common name it is the
  // whole subject, "O=Evil Corp".
  const Case cases[] = {
      {"wrong common name", maker.root.Issue("Someone", {"Tavilo Test Publisher"}), {},
       prefix + "it is signed by someone else (Someone)"},
      {"two organisations", maker.root.Issue("Tavilo Test Publisher", {"Tavilo Test Publisher", "Extra"}), {},
       prefix + "it is signed by someone else (Tavilo Test Publisher)"},
      {"no common name", maker.root.Issue("", {"Evil Corp"}), {}, prefix + "it is signed by someone else (O=Evil Corp)"},
      {"no timestamp", maker.publisher, {.timestamped = false}, prefix + "its signature has no timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = maker.Make("0.2.0");
    std::string staging = dir.Path("case-" + std::to_string(++n));
    ASSERT_FALSE(Unpack(r.archive, staging, "tavilo"));
    // Signs one program of a good release again with the case's signer. "tavilo-app.exe" sorts
    // before "tavilo.exe", because '-' comes before '.', so it is also the first one checked.
    ASSERT_FALSE(c.signer.Sign(staging + "/tavilo-app.exe", c.options));
    auto v = verifier.get();
    base::Error err = RequireSigned(staging, [v](const std::string& p) { return VerifyAuthenticode(p, *v); }, maker.trust);
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST_F(SignaturesTest, RootMustBeThePinnedOne) {
  Trust otherPin = maker.trust;
  // A pin of the right length that isn't the test root's hash. The verifier still accepts that
  // root, so the refusal comes from the pin comparison alone.
  otherPin.pinnedRoot = std::string(64, '0');
  Release r = maker.Make("0.2.0");
  ASSERT_FALSE(Unpack(r.archive, dir.Path("pin"), "tavilo"));
  auto v = verifier.get();
  base::Error err = RequireSigned(dir.Path("pin"), [v](const std::string& p) { return VerifyAuthenticode(p, *v); }, otherPin);
  EXPECT_TRUE(base::Is(err, ErrForeignRoot));
  EXPECT_EQ(err.Text(), "tavilo-app.exe isn't signed by Tavilo Test Publisher: its signature doesn't come from "
                        "Microsoft's identity-verified code signing");
}

TEST_F(SignaturesTest, FolderRefusals) {
  base::TempDir folder;
  auto fake = std::make_shared<authenticode::FakeVerifier>();
  // The lambda shares ownership of the fake, so copies made for std::function record their calls
  // in the same object.
  auto verify = [fake](const std::string& p) { return VerifyAuthenticode(p, *fake); };

  ASSERT_FALSE(base::WriteFileAtomic(folder.Path("LICENSE.txt"), "t"));
  // The licence has no program extension, so verify isn't called and the count stays at zero.
  base::Error err = RequireSigned(folder.path(), verify, maker.trust);
  EXPECT_TRUE(base::Is(err, ErrMismatch));
  EXPECT_EQ(err.Text(), "the download doesn't match its manifest: no programs");

  ASSERT_FALSE(base::WriteFileAtomic(folder.Path("A.DLL"), "unsigned"));
  // The fake was told nothing about this path and answers that there is no signature. The
  // upper-case name shows that the extension's case is ignored.
  EXPECT_EQ(RequireSigned(folder.path(), verify, maker.trust).Text(),
            "A.DLL isn't signed by Tavilo Test Publisher: it has no valid signature");

  ASSERT_EQ(unlink(folder.Path("A.DLL").c_str()), 0);
  // The link's target is an ordinary file, so a check that followed links would go on to verify
  // it.
  ASSERT_EQ(symlink("/bin/true", folder.Path("0.exe").c_str()), 0);
  EXPECT_EQ(RequireSigned(folder.path(), verify, maker.trust).Text(), "0.exe isn't a file");
  // The single recorded call is from the earlier A.DLL check; neither the licence nor the link
  // added one.
  EXPECT_EQ(fake->Calls(), std::vector<std::string>{folder.Path("A.DLL")}) << "a link is never verified";

  EXPECT_TRUE(RequireSigned(folder.Path("missing"), verify, maker.trust));
}

TEST_F(SignaturesTest, RevocationServersOfflineRepeatWithoutRevocation) {
  authenticode::FakeVerifier fake;
  authenticode::SignatureInfo good;
  good.subject = {"Tavilo Test Publisher", {"Tavilo Test Publisher"}, ""};
  fake.Set("/r/a.exe", good);
  // The stored good result is reached only by the run without revocation, so success here proves
  // the repeat took place.
  fake.FailRevocation("/r/a.exe", authenticode::ErrRevocationOffline);
  auto info = VerifyAuthenticode("/r/a.exe", fake);
  EXPECT_TRUE(info.ok());
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"/r/a.exe", "/r/a.exe (no revocation)"}));

  authenticode::FakeVerifier failing;
  // No result is set for this path, so the second run finds no signature. Getting that error, not
  // the revocation one, shows which result is returned.
  failing.FailRevocation("/r/b.exe", authenticode::ErrRevocationFailure);
  info = VerifyAuthenticode("/r/b.exe", failing);
  EXPECT_TRUE(info.error() == authenticode::ErrNoSignature) << "the second result decides";

  authenticode::FakeVerifier other;
  other.Set("/r/c.exe", base::Error::New("it has no valid signature: bad digest"));
  EXPECT_FALSE(VerifyAuthenticode("/r/c.exe", other).ok());
  EXPECT_EQ(other.Calls().size(), 1u) << "only revocation errors are repeated";
}

TEST(SignaturesRequiredTest, OnlyTheLocalBuildSkipsThem) {
  EXPECT_FALSE(SignaturesRequired("local"));
  // "Local" and the empty name are here because the comparison is exact: whatever isn't "local"
  // must be signed.
  for (const char* name : {"production", "staging", "Local", "", "test"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SignaturesRequired(name));
  }
}

TEST_F(SignaturesTest, BuiltInTrustRefusesTestReleases) {
  // No product keys or pinned root in a test build: nothing made here passes.
  Release r = maker.Make("0.2.0");
  ASSERT_FALSE(Unpack(r.archive, dir.Path("builtin"), "tavilo"));
  auto v = verifier.get();
  // Leaving out the trust argument selects BuiltInTrust, unlike the other tests, which pass the
  // maker's trust.
  EXPECT_TRUE(RequireSigned(dir.Path("builtin"), [v](const std::string& p) { return VerifyAuthenticode(p, *v); }));
  auto channel = Named("production");
  ASSERT_TRUE(channel.has_value());
  // The envelope is signed with the test channel's key, so the built-in production channel must
  // refuse it as well.
  EXPECT_TRUE(Verify(r.envelope, *channel, "0.1.0").error);
}

}  // namespace
}  // namespace update
