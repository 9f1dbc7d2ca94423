/*
 * Checks how the factory chooses and reports encoders, with scripted probes and fake encoders in
 * place of the real ones. A Rig holds the answers the probes give, counts the calls and keeps the
 * last configuration; the EncoderBackends it builds point back into it, so it has to outlive the
 * factories made from it. A test fills in the capabilities first, because the factory may probe
 * while it is made, and then goes through session() to get what a new session would use. Time
 * moves by the Rig's fake clock, which lets the five-minute fallback be tested to the nanosecond.
 */
#include "internal/session/encoder_factory.h"

#include <gtest/gtest.h>

#include "internal/encode/fake_encoder.h"

namespace session {
namespace {

using encode::Capabilities;

// Flattens each codec to its name and then " key=value" for each parameter, so a VP9 codec reads
// "VP9 profile-id=0" and one without parameters is the bare name. The order is that of iterating
// Parameters, which h264() below has to match.
std::vector<std::string> describe(const std::vector<Codec>& codecs) {
  std::vector<std::string> out;
  for (const Codec& c : codecs) {
    std::string s = c.Name;
    for (const auto& [k, v] : c.Parameters) s += " " + k + "=" + v;
    out.push_back(s);
  }
  return out;
}

std::string h264(const std::string& id) {
  return "H264 level-asymmetry-allowed=1 packetization-mode=1 profile-level-id=" + id;
}

// Scripted probes and constructors that count their calls.
struct Rig {
  // The probes return copies of these when called. One left unset counts as unavailable, which
  // several tests rely on.
  Capabilities nvenc, mfHardware, mfSoftware, vpx;
  int nvencProbes = 0, hwProbes = 0, swProbes = 0, vpxProbes = 0;
  int nvencOpens = 0, mfOpens = 0, vpxOpens = 0;
  // Read at each open, so a test can make NVENC fail after the factory has been made.
  bool failNVENC = false;
  // Overwritten by each open, even one that then fails.
  encode::Config lastConfig;
  base::FakeClock clock;

  // The lambdas capture this, so the Rig must stay in place while a factory made from them is in
  // use.
  EncoderBackends backends(std::string video = "") {
    EncoderBackends b;
    b.video = std::move(video);
    b.clock = &clock;
    b.probeNVENC = [this] { return ++nvencProbes, nvenc; };
    // The flag picks both the counter and the answer: true is the software probe, false the
    // hardware one.
    b.probeMediaFoundation = [this](bool sw) { return sw ? (++swProbes, mfSoftware) : (++hwProbes, mfHardware); };
    b.probeVPX = [this] { return ++vpxProbes, vpx; };
    auto fake = [](const encode::Config& c, const char* name) -> base::Result<std::unique_ptr<encode::Encoder>> {
      return std::unique_ptr<encode::Encoder>(new encode::FakeEncoder(name, int(c.Width), int(c.Height)));
    };
    // The return type is spelled out because one path returns an Error and the other a Result,
    // which a lambda cannot deduce.
    b.newNVENC = [this, fake](const encode::Config& c) -> base::Result<std::unique_ptr<encode::Encoder>> {
      ++nvencOpens;
      lastConfig = c;
      if (failNVENC) return base::Error::New("nvenc: out of sessions");
      return fake(c, "nvenc");
    };
    b.newMediaFoundation = [this, fake](const encode::Config& c, bool sw) {
      ++mfOpens;
      lastConfig = c;
      return fake(c, sw ? "mf software" : "mf hardware");
    };
    b.newVPX = [this, fake](std::string_view codec, const encode::Config& c) -> base::Result<std::unique_ptr<encode::Encoder>> {
      ++vpxOpens;
      lastConfig = c;
      // The match is exact, so a factory that passed on a session's own spelling, such as "vp9",
      // would fail here.
      if (codec != "VP8" && codec != "VP9") return base::Error::New("bad codec name");
      return fake(c, "vpx");
    };
    return b;
  }
};

Capabilities available(int64_t maxLevel = 0, std::string name = "", bool fullChroma = false) {
  return {.Available = true, .FullChroma = fullChroma, .MaxLevel = maxLevel, .Name = std::move(name)};
}
Capabilities baselineOnly(Capabilities c) {
  c.BaselineOnly = true;
  return c;
}
Capabilities missing(std::string reason) { return {.Reason = std::move(reason)}; }

std::shared_ptr<EncoderFactory> session(const std::shared_ptr<EncoderFactory>& f) {
  auto s = f->ForSession();
  return s ? s : f;
}

// The last two hex digits of each H.264 id are the level after clamping: 51 is 33, a reported 0
// becomes 31 (1f), 62 becomes 52 (34), and software stops at 42 (2a). A software picture limit is
// expected just where no hardware encoder exists and libvpx does.
TEST(EncoderFactoryTest, CodecsVersionAndSoftwareLimit) {
  struct Case {
    const char* name;
    Capabilities nvenc, hw, sw, vpx;
    std::vector<std::string> codecs;
    int64_t softwareMax;
    std::string version;
  };
  const std::string vp9 = "VP9 profile-id=0", vp8 = "VP8";
  const Case cases[] = {
      {"NVENC with full chroma and libvpx", available(51, "", true), missing("x"), missing("x"), available(),
       {h264("f4001f"), h264("640c33"), h264("42e033"), vp9, vp8}, 0, "NVIDIA NVENC + libvpx"},
      {"hardware MF reporting level 0", missing("no driver"), available(0, "Intel QSV"), missing("x"), missing("x"),
       {h264("640c1f"), h264("42e01f")}, 0, "Media Foundation (Intel QSV)"},
      {"hardware MF reporting 62, with libvpx", missing("no driver"), available(62, "AMD"), missing("x"), available(),
       {h264("640c34"), h264("42e034"), vp9, vp8}, 0, "Media Foundation (AMD) + libvpx"},
      {"software MF at 51 clamped to 42, with libvpx", missing("a"), missing("b"), available(51, "H264 Encoder MFT"),
       available(), {h264("640c2a"), h264("42e02a"), vp9, vp8}, kSoftwareMaxPixels,
       "Media Foundation (H264 Encoder MFT) + libvpx"},
      {"software MF without libvpx", missing("a"), missing("b"), available(51, "sw"), missing("c"),
       {h264("640c2a"), h264("42e02a")}, 0, "Media Foundation (sw)"},
      {"software MF without the High profile, with libvpx", missing("a"), missing("b"),
       baselineOnly(available(52, "openh264")), available(), {h264("42e02a"), vp9, vp8},
       kSoftwareMaxPixels, "Media Foundation (openh264) + libvpx"},
      {"libvpx only", missing("a"), missing("b"), missing("c"), available(), {vp9, vp8}, kSoftwareMaxPixels,
       "none + libvpx"},
      {"nothing", missing("a"), missing("b"), missing("c"), missing("d"), {}, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.nvenc = c.nvenc, rig.mfHardware = c.hw, rig.mfSoftware = c.sw, rig.vpx = c.vpx;
    // The model's factory is a temporary here, so a per-session view must itself keep alive what
    // it uses.
    auto f = session(NewEncoderFactory(rig.backends()));
    EXPECT_EQ(describe(f->Codecs()), c.codecs);
    EXPECT_EQ(f->SoftwareMaxPixels(), c.softwareMax);
    EXPECT_EQ(f->Version(), c.version);
  }
}

TEST(EncoderFactoryTest, NewPicksTheEncoderAndItsErrors) {
  Rig rig;
  rig.nvenc = missing("none");
  rig.mfHardware = missing("none");
  rig.mfSoftware = missing("none");
  rig.vpx = available();
  auto f = NewEncoderFactory(rig.backends());
  // No H.264 encoder exists on this rig, so the error has to come from the factory and not from a
  // constructor.
  auto h = f->New({"H264", {{"profile-level-id", "42e01f"}}}, 640, 360, 1'000'000, 30);
  EXPECT_EQ(h.error().Text(), "no video encoder");
  auto v = f->New({"vp9", {}}, 640, 360, 1'000'000, 30);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(rig.lastConfig.Width, 640);
  EXPECT_EQ(rig.lastConfig.Bitrate, 1'000'000);
  // The H.264 level stays unset for VP9.
  EXPECT_EQ(rig.lastConfig.Level, 0);

  Rig noVpx;
  noVpx.nvenc = available(52);
  auto g = session(NewEncoderFactory(noVpx.backends()));
  EXPECT_EQ(g->New({"VP8", {}}, 64, 64, 1000, 30).error().Text(), "libvpx is unavailable");
  // 64 selects High and hex 34 is level 52.
  ASSERT_TRUE(g->New({"H264", {{"profile-level-id", "640c34"}}}, 64, 64, 1000, 30).ok());
  EXPECT_EQ(noVpx.lastConfig.Profile, encode::Profile::kHigh);
  EXPECT_EQ(noVpx.lastConfig.Level, 52);
}

// VP9 has a quick-start encoder up to 1920x1080: libvpx on one thread; its
// full encoder takes the threads it may. Nothing else has one, on either
// path, nor VP9 without libvpx.
TEST(EncoderFactoryTest, QuickStartIsVP9OnOneThread) {
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "NVENC" : "Media Foundation");
    Rig rig;
    rig.nvenc = gpu ? available(51) : missing("none");
    rig.mfHardware = available(51, "hw");
    rig.vpx = available();
    auto f = session(NewEncoderFactory(rig.backends()));
    ASSERT_TRUE(f->NewQuickStart({"VP9", {{"profile-id", "0"}}}, 640, 360, 1000, 30).ok());
    EXPECT_EQ(rig.vpxOpens, 1);
    EXPECT_EQ(rig.lastConfig.Threads, 1);
    EXPECT_EQ(rig.lastConfig.Width, 640);
    ASSERT_TRUE(f->New({"VP9", {{"profile-id", "0"}}}, 640, 360, 1000, 30).ok());
    EXPECT_EQ(rig.lastConfig.Threads, 0);
    // Of the four quick starts that follow, one is granted, so the total may grow by one: a
    // refusal must not open an encoder first.
    const int opens = rig.nvencOpens + rig.mfOpens + rig.vpxOpens;
    EXPECT_FALSE(f->NewQuickStart({"VP8", {}}, 640, 360, 1000, 30).ok());
    EXPECT_FALSE(f->NewQuickStart({"H264", {{"profile-level-id", "42e01f"}}}, 640, 360, 1000, 30).ok());
    EXPECT_TRUE(f->NewQuickStart({"VP9", {{"profile-id", "0"}}}, 1920, 1080, 1000, 30).ok());
    // 1920x1080 is the largest size accepted; two more rows are already too many.
    EXPECT_FALSE(f->NewQuickStart({"VP9", {{"profile-id", "0"}}}, 1920, 1082, 1000, 30).ok());
    EXPECT_EQ(rig.nvencOpens + rig.mfOpens + rig.vpxOpens, opens + 1);
  }
  Rig rig;
  rig.nvenc = missing("none");
  rig.mfHardware = available(51, "hw");
  rig.vpx = missing("no libvpx");
  auto f = session(NewEncoderFactory(rig.backends()));
  EXPECT_FALSE(f->NewQuickStart({"VP9", {{"profile-id", "0"}}}, 640, 360, 1000, 30).ok());
  // The refusal comes before the libvpx constructor is tried.
  EXPECT_EQ(rig.vpxOpens, 0);
}

TEST(EncoderFactoryTest, H264Config) {
  struct Case {
    const char* id;
    encode::Profile profile;
    int64_t level;
  };
  // The level is the third byte in hex, so 28 gives 40, and upper case is read too. An id whose
  // level is cut off or not hex keeps its profile and gets level 31. Main (4d) is opened as High,
  // and the 4:4:4 profile gets level 0 whatever its id says.
  const Case cases[] = {
      {"42e01f", encode::Profile::kConstrainedBaseline, 31}, {"640c34", encode::Profile::kHigh, 52},
      {"4d0028", encode::Profile::kHigh, 40},                 {"f4001f", encode::Profile::kHigh444, 0},
      {"640c", encode::Profile::kHigh, 31},                   {"640cz1", encode::Profile::kHigh, 31},
      {"", encode::Profile::kConstrainedBaseline, 31},        {"640C2A", encode::Profile::kHigh, 42},
  };
  for (const Case& c : cases) {
    Codec codec{"H264", {}};
    if (*c.id) codec.Parameters["profile-level-id"] = c.id;
    const encode::Config cfg = h264Config(codec, 1280, 720, 5'000'000, 30);
    EXPECT_EQ(cfg.Profile, c.profile) << c.id;
    EXPECT_EQ(cfg.Level, c.level) << c.id;
    EXPECT_EQ(cfg.Width, 1280);
    EXPECT_EQ(cfg.Framerate, 30);
  }
}

TEST(EncoderFactoryTest, SoftwareVideoSkipsTheHardwareProbes) {
  // The capitals case still expects the hardware probes, so the setting is matched with regard to
  // case.
  for (const char* video : {"software", "SOFTWARE", ""}) {
    SCOPED_TRACE(video);
    Rig rig;
    rig.mfSoftware = available(40, "sw");
    // The factory is dropped at once, so the counts below show probes made during construction.
    NewEncoderFactory(rig.backends(video));
    const bool software = std::string(video) == "software";
    EXPECT_EQ(rig.nvencProbes, software ? 0 : 1);
    EXPECT_EQ(rig.hwProbes, software ? 0 : 1);
    EXPECT_EQ(rig.swProbes, 1);
  }
}

TEST(EncoderFactoryTest, GpuFailureSendsNewSessionsToTheFallbackForFiveMinutes) {
  Rig rig;
  rig.nvenc = available(51);
  rig.mfHardware = missing("none");
  rig.mfSoftware = available(51, "sw");
  rig.vpx = available();
  auto model = NewEncoderFactory(rig.backends());
  EXPECT_EQ(rig.swProbes, 0);  // the fallback is made only when first needed

  auto first = model->ForSession();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version(), "NVIDIA NVENC + libvpx");
  // A VP9 failure on the GPU path is not a GPU failure.
  auto vp = first->New({"VP9", {}}, 15, 16, 1000, 30);
  ASSERT_TRUE(vp.ok());
  EXPECT_EQ(model->ForSession()->Version(), "NVIDIA NVENC + libvpx");

  // Set after first was made, so the failure happens inside a session that already holds the NVENC
  // view. That session gets the error itself; the fallback is for those that come later.
  rig.failNVENC = true;
  auto failed = first->New({"H264", {{"profile-level-id", "42e033"}}}, 640, 360, 1000, 30);
  EXPECT_EQ(failed.error().Text(), "nvenc: out of sessions");

  auto second = model->ForSession();
  EXPECT_EQ(second->Version(), "Media Foundation (sw) + libvpx");
  // One nanosecond short of the window's end, which the next step reaches exactly: at five minutes
  // NVENC is back.
  rig.clock.Advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  auto third = model->ForSession();
  EXPECT_EQ(third.get(), second.get());  // made once, shared
  EXPECT_EQ(rig.swProbes, 1);
  rig.clock.Advance(std::chrono::nanoseconds(1));
  // failNVENC is still set, so it is the time that brings NVENC back and not a successful open.
  EXPECT_EQ(model->ForSession()->Version(), "NVIDIA NVENC + libvpx");

  // A later failure moves the window again.
  rig.clock.Advance(std::chrono::minutes(10));
  auto again = model->ForSession();
  // The lower-case name without parameters still reaches NVENC, whose failure starts a new window.
  EXPECT_FALSE(again->New({"h264", {}}, 64, 64, 1000, 30).ok());
  // The same object as in the first window: the fallback is kept after its window ends, not made
  // again.
  EXPECT_EQ(model->ForSession().get(), second.get());
}

}  // namespace
}  // namespace session
