// The viewer page's identity checks in headless Chromium (WebCrypto) against
// proofs signed here with OpenSSL, the way the agent signs them: the
// transcript, the "\nproof" and "\napproved" signatures, the pairing code and
// the fingerprints it binds. Chromium runs inside a network namespace of this
// test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "e2e/rig/rig.h"
#include "e2e/viewer/test_identity.h"
#include "internal/base/format.h"

namespace {

using namespace std::chrono_literals;
using namespace viewertest;

// Works out the pairing code apart from the page, so the two can be compared. A hyphen goes before
// each even byte but the first: 16 bytes make 32 hex digits in groups of four with 7 hyphens
// between, 39 characters in all.
std::string Code(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i && i % 2 == 0) out += "-";
    out += base::Sprintf("%02X", d[i]);
  }
  return out;
}

bool have(const char* path) { return access(path, X_OK) == 0; }

// Set once by the suite's setup and read before each test. Empty means the setup found what it
// needs, though the browser may still have failed to start.
std::string skipReason;
std::unique_ptr<rig::Browser> browser;

class ViewerIdentityTest : public ::testing::Test {
 protected:
  // The order matters: the programs are looked for first, and the private network is entered
  // before Chromium starts, so that the browser is born inside it.
  static void SetUpTestSuite() {
    if (!have("/usr/bin/chromium") || !have("/usr/bin/node")) {
      skipReason = "needs /usr/bin/chromium and /usr/bin/node";
      return;
    }
    if (base::Error err = rig::EnterPrivateNetwork()) {
      skipReason = err.Text();
      return;
    }
    // Without the variable the page is looked for under the working directory, so the test then
    // has to run from the top of the source tree.
    const char* src = std::getenv("TAVILO_SOURCE_DIR");
    auto b = rig::Browser::Start(1, std::string("file://") + (src ? src : ".") + "/e2e/viewer/index.html");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    browser = std::move(*b);
  }
  static void TearDownTestSuite() { browser.reset(); }
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    // A browser that failed to start leaves skipReason empty, so this check is what keeps Call
    // from going through a null pointer.
    ASSERT_TRUE(browser);
  }
  // Runs a function of the page with a list of arguments. A failed call is recorded as a test
  // failure and yields a null value, and the test goes on.
  base::Json Call(const std::string& fn, base::Json args) {
    auto r = browser->Call("viewerCall", base::Json::array({fn, std::move(args)}));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : base::Json();
  }
};

constexpr const char* kFP1 =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
constexpr const char* kFP2 =
    "10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE";

TEST_F(ViewerIdentityTest, ProofsSignedWithOpenSSLVerifyOnlyAsSigned) {
  KeyPtr key = NewKey(), other = NewKey();
  ASSERT_TRUE(key && other);
  std::string pub = PublicKey(key.get());
  ASSERT_EQ(pub.size(), 87u);
  std::string nonce = B64url(std::string(32, '\x5a'));
  std::string text = Call("transcript", {"dev-1", "sess-1", nonce, kFP1, kFP2, pub});
  // Spells out the whole transcript: seven fields joined by line feeds, with none at the end,
  // because each signature's suffix brings its own.
  EXPECT_EQ(text, "TaviloIdentity/1\ndev-1\nsess-1\n" + nonce + "\n" + kFP1 + "\n" + kFP2 + "\n" + pub);

  std::string proof = Sign(key.get(), text + "\nproof");
  std::string approved = Sign(key.get(), text + "\napproved");
  ASSERT_EQ(proof.size(), 86u);
  // The same fields with the two fingerprints exchanged, which shows that a signature also binds
  // which side each fingerprint belongs to.
  std::string otherText = Call("transcript", {"dev-1", "sess-1", nonce, kFP2, kFP1, pub});
  struct Row {
    const char* name;
    std::string publicKey, signature, text, suffix;
    bool ok;
  };
  // The refused rows start from the first row and change one part of it, except "empty", which
  // blanks both key and signature. The "+" row puts in a character that base64url doesn't have,
  // and the padded key carries an "=" the unpadded form leaves off.
  const Row rows[] = {
      {"proof", pub, proof, text, "\nproof", true},
      {"approved proof", pub, approved, text, "\napproved", true},
      {"a proof is not an approval", pub, proof, text, "\napproved", false},
      {"another computer's key", PublicKey(other.get()), proof, text, "\nproof", false},
      {"fingerprints swapped", pub, proof, otherText, "\nproof", false},
      {"signature cut short", pub, proof.substr(0, 85), text, "\nproof", false},
      {"padded key", pub + "=", proof, text, "\nproof", false},
      {"standard alphabet", pub, std::string(proof).replace(0, 1, "+"), text, "\nproof", false},
      {"empty", "", "", text, "\nproof", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Null equals neither true nor false, so a call that failed can't pass for a refusal.
    EXPECT_EQ(Call("verifyProof", {r.publicKey, r.signature, r.text, r.suffix}), r.ok);
  }

  // The code the person compares: the first 16 bytes of SHA-256 in 8 groups.
  std::string code = Call("pairingCode", {text});
  EXPECT_EQ(code, Code(text));
  EXPECT_EQ(code.size(), 39u);
}

// The page is to give the SHA-256 fingerprint in upper case wherever it stands in the SDP, and ""
// when there is none, when it is too short or when two differ. The same one repeated for several
// media sections is fine.
TEST_F(ViewerIdentityTest, FingerprintOfAnSdp) {
  std::string lower = kFP1;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    std::string sdp;
    std::string want;
  };
  const Row rows[] = {
      {"session level, lower case", "v=0\r\na=fingerprint:sha-256 " + lower + "\r\nm=video 9\r\n", kFP1},
      {"media level, repeated", "v=0\r\nm=video 9\r\na=fingerprint:SHA-256 " + std::string(kFP1) +
                                    "\r\nm=audio 9\r\na=fingerprint:sha-256 " + kFP1 + "\r\n", kFP1},
      {"sha-1 only", "v=0\r\na=fingerprint:sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01\r\n", ""},
      {"two that disagree", "a=fingerprint:sha-256 " + std::string(kFP1) + "\na=fingerprint:sha-256 " + kFP2 + "\n", ""},
      {"a short one", "a=fingerprint:sha-256 AB:CD\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Call("fingerprint", {r.sdp}), r.want);
  }
}

}  // namespace
