/*
 * Checks version parsing, channel addresses and Verify without a network or an archive. The Verify
 * tests mainly start from good(), change a field, sign the result with the maker's key and pass in
 * the maker's channel and trust in place of the built-in ones. As the signature is then right, the
 * outcome comes from the field that was changed. Cases about the envelope or the key build that
 * part of their input by hand.
 */
#include "internal/update/manifest.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/testing.h"
#include "internal/update/release_maker.h"

namespace update {
namespace {

TEST(ParseVersionTest, CanonicalThreeNumbersOnly) {
  struct Case {
    const char* text;
    bool valid;
    int64_t major, minor, patch;
  };
  // The numbers are checked for invalid text as well. A wrong count of parts leaves all three at
  // 0, while "1.-2.3" fails at the second part and keeps the 1. 9223372036854775807 is the largest
  // int64_t; one more overflows and is refused.
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3},     {"0.0.0", true, 0, 0, 0},   {"0.1.50", true, 0, 1, 50},
      {"1.2", false, 0, 0, 0},      {"1.2.3.4", false, 0, 0, 0}, {"01.2.3", false, 0, 0, 0},
      {"+1.2.3", false, 0, 0, 0},   {"1.-2.3", false, 1, 0, 0}, {"1..3", false, 1, 0, 0},
      {"1.2.x", false, 1, 2, 0},    {"1. 2.3", false, 1, 0, 0}, {"9223372036854775808.0.0", false, 0, 0, 0},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version v = ParseVersion(c.text);
    EXPECT_EQ(v.valid, c.valid);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
  }
}

TEST(ChannelTest, BuiltInChannelsOnlyForProductionAndStaging) {
  EXPECT_TRUE(Named("production").has_value());
  EXPECT_TRUE(Named("staging").has_value());
  EXPECT_FALSE(Named("local").has_value());
  EXPECT_FALSE(Named("Production").has_value());
  // The addresses depend on the name alone, so no key is needed.
  Channel c{"staging", ""};
  EXPECT_EQ(c.Directory(), "/windows/staging/");
  EXPECT_EQ(c.ManifestURL("u.example"), "https://u.example/windows/staging/latest.json");
}

// Each test gets its own maker and so its own key pair. Members are initialised in the order of
// declaration: `dir` has to stay above `maker`, which is given its path.
class VerifyTest : public ::testing::Test {
 protected:
  // A well-formed manifest of version 0.2.0 on the maker's channel.
  Manifest good() const {
    // Only the form counts here: 64 times 'a' is a well-formed digest, and Verify never opens the
    // archive.
    return Manifest{"0.2.0", "https://updates.example.test/windows/production/tavilo-0.2.0.zip",
                    std::string(64, 'a'), 1000, "production"};
  }
  std::string sign(const Manifest& m) const { return SignedEnvelope(maker.key, ManifestJson(m)); }

  base::TempDir dir;
  ReleaseMaker maker{dir.path()};
};

TEST_F(VerifyTest, NewerVersionIsAcceptedAndOthersComeWithTheirManifest) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // 0.1.9 against 0.1.49 tells numbers from text: as text, "9" would sort after "49". 1.0.0 over
  // 0.99.99 shows that a higher major part settles it whatever follows.
  const Case cases[] = {
      {"0.1.50", "0.1.49", true}, {"0.1.9", "0.1.49", false}, {"0.2.0", "0.1.49", true},
      {"1.0.0", "0.99.99", true}, {"0.1.49", "0.1.49", false}, {"0.1.48", "0.1.49", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " over " + c.running);
    Manifest m = good();
    m.Version = c.offered;
    Verified v = Verify(sign(m), maker.channel, c.running, maker.trust);
    if (c.newer) {
      EXPECT_FALSE(v.error) << v.error.Text();
    } else {
      EXPECT_TRUE(v.error == ErrNoNewerVersion) << v.error.Text();
    }
    // Checked in both outcomes: with ErrNoNewerVersion the manifest is filled in too, unlike after
    // other failures.
    EXPECT_EQ(v.manifest.Version, c.offered);
    EXPECT_EQ(v.manifest.URL, m.URL);
    EXPECT_EQ(v.manifest.SHA256, m.SHA256);
    EXPECT_EQ(v.manifest.Size, 1000);
  }
}

TEST_F(VerifyTest, EachRefusalHasItsText) {
  const std::string notOnHost = "the update is not on updates.example.test";
  // Signs after the change, so the signature holds and the refusal has to come from a later check.
  auto with = [&](auto change) {
    Manifest m = good();
    change(m);
    return sign(m);
  };
  ChannelKey foreign;
  struct Case {
    const char* name;
    std::string data;
    std::string text;
  };
  // The oversized envelope carries a signature that doesn't verify, yet the answer is "malformed",
  // because the length is tested first. In the row after the foreign key, the right key signs the
  // base64 text instead of the decoded bytes, which doesn't count. 1073741824 is one more than
  // kMaxReleaseSize.
  const Case cases[] = {
      {"not JSON", "{", "the update manifest is malformed"},
      {"JSON array", "[]", "the update manifest is malformed"},
      {"payload not base64", R"({"payload":"%%%","signature":""})", "the update manifest is malformed"},
      {"payload of another type", R"({"payload":5,"signature":""})", "the update manifest is malformed"},
      {"over 64 KiB",
       R"({"payload":")" +
           base::Base64(ManifestJson(good()) + std::string(kMaxManifestBytes, ' ')) + R"(","signature":""})",
       "the update manifest is malformed"},
      {"foreign key", SignedEnvelope(foreign, ManifestJson(good())), "the update manifest's signature is not this channel's"},
      {"signature over the base64 text",
       R"({"payload":")" + base::Base64(ManifestJson(good())) + R"(","signature":")" +
           base::Base64(maker.key.Sign(base::Base64(ManifestJson(good())))) + R"("})",
       "the update manifest's signature is not this channel's"},
      {"size 0", with([](Manifest& m) { m.Size = 0; }), "the update manifest is malformed"},
      {"size 2^30", with([](Manifest& m) { m.Size = 1073741824; }), "the update manifest is malformed"},
      {"upper-case digest digit", with([](Manifest& m) { m.SHA256[5] = 'A'; }), "the update manifest is malformed"},
      {"short digest", with([](Manifest& m) { m.SHA256.pop_back(); }), "the update manifest is malformed"},
      {"bad version", with([](Manifest& m) { m.Version = "1.2"; }), "the update manifest is malformed"},
      {"size as text",
       SignedEnvelope(maker.key, R"({"version":"0.2.0","url":"https://updates.example.test/windows/production/a.zip","sha256":")" +
                                     std::string(64, 'a') + R"(","size":"1000","channel":"production"})"),
       "the update manifest is malformed"},
      {"other channel", with([](Manifest& m) { m.Channel = "staging"; }), "the update is for another channel"},
      {"channel in another case", with([](Manifest& m) { m.Channel = "Production"; }), "the update is for another channel"},
      {"plain http", with([](Manifest& m) { m.URL = "http://updates.example.test/windows/production/a.zip"; }), notOnHost},
      {"with a port", with([](Manifest& m) { m.URL = "https://updates.example.test:443/windows/production/a.zip"; }), notOnHost},
      {"user information", with([](Manifest& m) { m.URL = "https://u@updates.example.test/windows/production/a.zip"; }), notOnHost},
      {"another host", with([](Manifest& m) { m.URL = "https://evil.example/windows/production/a.zip"; }), notOnHost},
      {"host in another case", with([](Manifest& m) { m.URL = "https://Updates.example.test/windows/production/a.zip"; }), notOnHost},
      {"other channel's folder", with([](Manifest& m) { m.URL = "https://updates.example.test/windows/staging/a.zip"; }), notOnHost},
      {"bad escape", with([](Manifest& m) { m.URL = "https://updates.example.test/windows/production/%zz"; }), notOnHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.1.0 is older than good()'s 0.2.0, so the version comparison can't be what refuses.
    Verified v = Verify(c.data, maker.channel, "0.1.0", maker.trust);
    EXPECT_EQ(v.error.Text(), c.text);
    // An empty version stands for an empty manifest: what was refused isn't handed on.
    EXPECT_EQ(v.manifest.Version, "");
  }
}

TEST_F(VerifyTest, LimitsAndSpellingsThatPass) {
  struct Case {
    const char* name;
    void (*change)(Manifest&);
  };
  // 1073741823 is kMaxReleaseSize itself. "%70" decodes to 'p', which completes the channel's
  // folder.
  const Case cases[] = {
      {"largest size", [](Manifest& m) { m.Size = 1073741823; }},
      {"scheme in upper case", [](Manifest& m) { m.URL = "HTTPS://updates.example.test/windows/production/a.zip"; }},
      {"escaped path", [](Manifest& m) { m.URL = "https://updates.example.test/windows/%70roduction/a.zip"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good();
    c.change(m);
    Verified v = Verify(sign(m), maker.channel, "0.1.0", maker.trust);
    EXPECT_FALSE(v.error) << v.error.Text();
  }
}

TEST_F(VerifyTest, ChannelKeyOfWrongLengthMakesEveryManifestMalformed) {
  // 31 bytes, one short of an Ed25519 key. The envelope is properly signed, so the key's length
  // alone decides, and it is tested before the signature.
  Channel shortKey{"production", base::Base64(std::string(31, 'k'))};
  EXPECT_EQ(Verify(sign(good()), shortKey, "0.1.0", maker.trust).error.Text(), "the update manifest is malformed");
  Channel empty{"production", ""};
  EXPECT_EQ(Verify(sign(good()), empty, "0.1.0", maker.trust).error.Text(), "the update manifest is malformed");
}

}  // namespace
}  // namespace update
