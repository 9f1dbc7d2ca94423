// The release this build put into the setup program: both builds of the
// agent, signed by the build's test publisher, which only the local build
// installs as it is.
#include "cmd/tavilo-setup/embedded_release.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/platform/authenticode/authenticode.h"
#include "internal/platform/folders/fake_folders.h"
#include "internal/setup/setup.h"
#include "internal/update/archive.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two lowercase digits a byte, zero-padded, so 0x0a becomes "0a" and 32 bytes always give 64
// characters.
std::string hex(const std::array<uint8_t, 32>& b) {
  std::string out;
  for (uint8_t c : b) out += base::Sprintf("%02x", c);
  return out;
}

TEST(EmbeddedReleaseTest, HoldsBothBuildsSignedUnderTheBuildsRoot) {
  std::string_view payload = EmbeddedRelease();
  ASSERT_GT(payload.size(), 1000u);
  base::TempDir dir;
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("release.zip"), payload, 0644));
  ASSERT_FALSE(update::Unpack(dir.Path("release.zip"), dir.Path("release"), TAVILO_AGENT_DIR));
  for (const char* name : {TAVILO_AGENT_DIR ".exe", TAVILO_AGENT_DIR "-app.exe", "tavilo-vpx.so"}) {
    EXPECT_TRUE(fs::is_regular_file(dir.Path("release/") + name)) << name;
  }

  auto pem = base::ReadFile(TAVILO_RELEASE_ROOT);
  ASSERT_TRUE(pem.ok()) << pem.error().Text();
  // The verifier is given the root written by this build, not the product's, so the test
  // signatures can chain to it.
  auto verifier = platform::authenticode::NewVerifier(*pem);
  auto info = verifier->Verify(dir.Path("release/" TAVILO_AGENT_DIR ".exe"), true);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  // The expected publisher and root fingerprint are read from the agent program's own signature;
  // the check below then holds the release's other programs to that same signer.
  update::Trust trust{"", info->subject.commonName, hex(info->rootSha256)};
  EXPECT_FALSE(update::RequireSigned(
      dir.Path("release"), [&](const std::string& p) { return update::VerifyAuthenticode(p, *verifier); }, trust));

  // A program changed after signing no longer passes.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("release/" TAVILO_AGENT_DIR "-app.exe"), "changed", 0644));
  // Only the program's bytes were replaced; its .p7s file still holds the signature of the old
  // contents, so the two no longer match.
  base::Error err = update::RequireSigned(
      dir.Path("release"), [&](const std::string& p) { return update::VerifyAuthenticode(p, *verifier); }, trust);
  EXPECT_THAT(err.Text(), HasSubstr(TAVILO_AGENT_DIR "-app.exe isn't signed by"));
}

// Runs the install with the real payload but fake folders and a fake program runner, so the
// refusal can be observed without touching the machine.
TEST(EmbeddedReleaseTest, RefusedOutsideTheLocalBuildUnderTheProductsTrust) {
  base::TempDir dir;
  base::ScopedEnv vars;
  fs::create_directories(dir.Path("Windows/Temp"));
  platform::folders::FakeFolders folders;
  folders.SetWindowsDir(dir.Path("Windows"));
  Facilities f = DefaultFacilities(env::Current(), EmbeddedRelease());
  // The fake must outlive f, which keeps only its address.
  f.folders = &folders;
  f.env.Name = "production";  // the same programs, judged as a production build judges them
  int ran = 0;
  // Counts the calls and reports success, so a program started by mistake shows up in ran instead
  // of as an error.
  f.run = [&](const std::vector<std::string>&) {
    ++ran;
    return RunOutcome{};
  };
  base::Error err = installRelease("", f);
  EXPECT_THAT(err.Text(), HasSubstr(".exe isn't signed by " + update::BuiltInTrust().publisher + ": "));
  EXPECT_TRUE(err.Text().ends_with(". Nothing was installed")) << err.Text();
  // The refusal has to come before any program is started.
  EXPECT_EQ(ran, 0);
  // Whatever was unpacked for checking must be gone again after the refusal.
  EXPECT_TRUE(fs::is_empty(dir.Path("Windows/Temp")));
}

}  // namespace
}  // namespace setup
