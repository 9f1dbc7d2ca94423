// The Media Foundation native layer over scripted fake transforms.
#include "internal/encode/mfenc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/encode/mfenc_internal.h"
#include "internal/platform/mf/fake_mf.h"

namespace {

namespace mf = platform::mf;
namespace fake = platform::mf::fake;

// Checks the H.264 encoder layer and its NV12 conversion against a fake Media Foundation whose
// transforms follow a script the test can edit. An encoder test registers transforms, probes one
// kind so that a transform is chosen, then opens and encodes; a probe has to come before the open,
// which reuses its choice. Results are judged from the copied bytes and units, the text in
// `reason`, and what the script recorded about its inputs and settings. The conversion tests need
// no encoder: they compare banded output with the output of a single thread. The load tests run in
// child processes, because a load result lasts as long as its process.
constexpr int32_t kW = 64, kH = 32;

// Gives each test a COM thread set up for the layer, plus buffers that outlive a single encode
// call. Tests read `reason`, `out`, `units` and `inputTime` after a helper returns, so these hold
// the latest call's results only.
struct Fixture : ::testing::Test {
  void SetUp() override {
    char reason[MFENC_REASON_SIZE] = "";
    // A fatal assertion here makes gtest skip the test body, so no encoder call runs on a thread
    // whose setup failed.
    ASSERT_TRUE(mfenc_thread_init(reason)) << reason;
  }
  void TearDown() override { mfenc_thread_done(); }

  // Shared ownership lets the test keep its pointer after registering the script: it can change
  // the behaviour of an encoder that is already open and read back what was recorded.
  static std::shared_ptr<fake::Script> script() { return std::make_shared<fake::Script>(); }
  // Registers `scripts` as the transforms of the kind, probes and opens.
  static mfenc_caps probe(int32_t software) {
    // Left uninitialised because the probe fills the record on failure too; the failing cases
    // below read `available` and `reason` from it.
    mfenc_caps caps;
    mfenc_probe(software, &caps);
    return caps;
  }
  // Opens the transform the last probe of this kind chose, at 64x32, level 31, 1 Mbit/s and 30
  // frames per second. The defaults ask for Constrained Baseline with a QP per frame; the hardware
  // tests pass profile 1 and qp 0 for High at a bitrate.
  mfenc_encoder* open(int32_t software, int32_t profile = 0, int32_t qp = 1) {
    const mfenc_config cfg{kW, kH, profile, 31, 1'000'000, 30, qp};
    // Cleared first so that text from an earlier failure can't be taken for this call's.
    reason[0] = 0;
    return mfenc_open(software, &cfg, reason);
  }
  // One frame; its bytes and units, or nothing with `reason`.
  bool encode(mfenc_encoder* e, int32_t keyframe = 0, int32_t qp = 0) {
    mfenc_output o;
    reason[0] = 0;
    // On failure the function returns before the copies, so `out`, `units` and `inputTime` still
    // hold the previous successful frame. The stride is 64 * 4 = 256 bytes, with no padding
    // between rows.
    if (!mfenc_encode(e, pix.data(), kW * 4, keyframe, qp, &o, reason)) return false;
    // Copied at once because the encoder's memory is valid only until its next call.
    out.assign(o.data, o.data + o.len);
    units.assign(o.units, o.units + o.count);
    inputTime = o.input_time;
    return true;
  }
  // The input time the fake wrote into each of its access units.
  static std::vector<int64_t> times(const std::vector<uint8_t>& au) {
    std::vector<int64_t> t;
    // Each fake access unit is 13 bytes: 5 bytes, then the input time as 8 bytes, lowest first.
    // Two units in a row are read at 0 and 13; a tail shorter than 13 bytes is ignored.
    for (size_t i = 0; i + 13 <= au.size(); i += 13) {
      int64_t v = 0;
      for (int b = 0; b < 8; ++b) v |= int64_t(au[i + 5 + b]) << (8 * b);
      t.push_back(v);
    }
    return t;
  }

  // Declared first, so it is built before the other members and before SetUp, and destroyed after
  // them, when TearDown has already run.
  fake::Scope scope;
  char reason[MFENC_REASON_SIZE] = "";
  std::vector<uint8_t> pix = std::vector<uint8_t>(size_t(kW) * kH * 4, 0);
  std::vector<uint8_t> out;
  std::vector<mfenc_unit> units;
  int64_t inputTime = -1;
};

using ProbeTest = Fixture;

TEST_F(ProbeTest, ChoosesTheFirstTransformThatPassesItsTestEncode) {
  auto bad = script(), good = script();
  // Alpha is registered first but refuses the NV12 input type, so the probe has to move on to
  // Beta, and a success must not leave Alpha's error in `reason`.
  bad->refuseInput = true;
  fake::SetTransforms({fake::Registration(bad, u"Alpha", {.hardware = true}, 1),
                       fake::Registration(good, u"Beta", {.hardware = true}, 2)});
  const mfenc_caps caps = probe(0);
  EXPECT_EQ(caps.available, 1);
  EXPECT_STREQ(caps.name, "Beta");
  EXPECT_STREQ(caps.reason, "");
  EXPECT_EQ(caps.max_level, 52);
  EXPECT_EQ(caps.high_profile, 1);
  mfenc_encoder* e = open(0);
  ASSERT_NE(e, nullptr) << reason;
  EXPECT_GE(good->opened, 3);  // test encode, level row, this open
  mfenc_close(e);
}

TEST_F(ProbeTest, ReportsEveryFailureAndTheMissingKinds) {
  // One set of registered transforms, the kind to probe, and the exact text expected. With several
  // failures the text joins one entry per transform with "; ", and a transform with an empty name
  // appears as "unnamed H.264 encoder".
  struct Case {
    const char* name;
    std::vector<mf::TransformRegistration> transforms;
    int32_t software;
    const char* reason;
  };
  auto a = script(), b = script(), c = script();
  a->refuseInput = true;
  b->processInputResult = mf::E_FAIL;
  const Case cases[] = {
      {"both fail", {fake::Registration(a, u"A", {.hardware = true}, 1),
                     fake::Registration(b, u"", {.hardware = true}, 2)},
       0,
       "A: SetInputType (NV12): 0xc00d36b4 The data specified for the media type is invalid, "
       "inconsistent, or not supported by this object.; unnamed H.264 encoder: ProcessInput: "
       "0x80004005 Unspecified error"},
      {"no hardware", {fake::Registration(c, u"Soft", {}, 3)}, 0,
       "no hardware H.264 encoder is installed"},
      {"no software", {fake::Registration(c, u"Hard", {.hardware = true}, 3)}, 1,
       "no software H.264 encoder is installed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::SetTransforms(k.transforms);
    const mfenc_caps caps = probe(k.software);
    EXPECT_EQ(caps.available, 0);
    EXPECT_STREQ(caps.reason, k.reason);
    // A failed probe leaves nothing to open, and the open names the kind rather than repeating the
    // probe's detailed reason.
    EXPECT_EQ(open(k.software), nullptr);
    EXPECT_STREQ(reason, k.software ? "no usable software H.264 encoder"
                                    : "no usable hardware H.264 encoder");
  }
}

TEST_F(ProbeTest, LevelTableAndBaselineOnlyTransforms) {
  auto s = script();
  // With 52, 51, 42 and 40 refused, the probe ends at level 31, whose row gives the 1280x720 limit
  // checked below.
  s->refuseLevels = {52, 51, 42, 40};
  // 100 is High and 256 Constrained Baseline. Refusing both still leaves the transform available,
  // with `high_profile` 0, because plain Baseline (66) is tried as well.
  s->refuseProfiles = {100, 256};
  fake::SetTransforms({fake::Registration(s, u"Base", {}, 1)});
  const mfenc_caps caps = probe(1);
  ASSERT_EQ(caps.available, 1) << caps.reason;
  EXPECT_EQ(caps.high_profile, 0);
  EXPECT_EQ(caps.max_level, 31);
  EXPECT_EQ(caps.max_width, 1280);
  EXPECT_EQ(caps.max_height, 720);
}

// The test encode is in High; only a transform that refuses the High output
// type gets a second test in Constrained Baseline.
TEST_F(ProbeTest, BaselineIsTriedOnlyWhereHighIsRefused) {
  // Separates a refused High output type, which leads to a second try, from failures at other
  // steps, which end the probe of that transform after High alone.
  struct Case {
    const char* name;
    void (*setUp)(fake::Script&);
    int32_t available;
    std::vector<mf::UINT32> tried;  // MF_MT_MPEG2_PROFILE values, in order
  };
  const Case cases[] = {
      {"High output type refused", [](fake::Script& s) { s.refuseProfiles = {100}; }, 1, {100, 256}},
      {"test encode fails in High", [](fake::Script& s) { s.processInputResult = mf::E_FAIL; }, 0, {100}},
      {"input type refused", [](fake::Script& s) { s.refuseInput = true; }, 0, {100}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = script();
    k.setUp(*s);
    fake::SetTransforms({fake::Registration(s, u"T", {}, 1)});
    const mfenc_caps caps = probe(1);
    EXPECT_EQ(caps.available, k.available) << caps.reason;
    // Only the first entries are compared, since a successful probe goes on to try levels and
    // records more profiles. The min keeps the range inside the vector when fewer were tried than
    // expected.
    std::vector<mf::UINT32> tried(s->profilesTried.begin(),
                                  s->profilesTried.begin() + std::min<size_t>(s->profilesTried.size(), k.tried.size()));
    EXPECT_EQ(tried, k.tried);
    if (!k.available) {
      // After a failure the whole list must match: {100} and nothing after it.
      EXPECT_EQ(s->profilesTried.size(), k.tried.size()) << "no second test encode";
    }
  }
}

TEST_F(ProbeTest, OpenFailsOnceTheChosenTransformIsGone) {
  auto s = script();
  fake::SetTransforms({fake::Registration(s, u"Gone", {.hardware = true}, 1)});
  ASSERT_EQ(probe(0).available, 1);
  // Another hardware transform is installed now, yet the open must not fall back to it: the limits
  // reported by the probe belong to the one it chose.
  fake::SetTransforms({fake::Registration(s, u"Other", {.hardware = true}, 2)});
  EXPECT_EQ(open(0), nullptr);
  EXPECT_STREQ(reason, "Gone is no longer installed");
}

using SettingsTest = Fixture;

// The values of `key` in the order they were set.
std::vector<uint64_t> valuesOf(const fake::Script& s, const mf::GUID& key) {
  // A VT_UI8 value is read as 64 bits and any other as 32 bits, so tests can compare both kinds as
  // plain numbers.
  std::vector<uint64_t> v;
  for (const fake::Setting& x : s.settings) {
    if (x.key == key) v.push_back(x.value.vt == mf::VT_UI8 ? x.value.ullVal : x.value.ulVal);
  }
  return v;
}

TEST_F(SettingsTest, QPKeyframeAndProfileFallback) {
  auto s = script();
  // The probe still passes, in High; only the later open in Constrained Baseline meets the refusal
  // and retries with 66.
  s->refuseProfiles = {256};
  fake::SetTransforms({fake::Registration(s, u"Soft", {}, 1)});
  ASSERT_EQ(probe(1).available, 1);
  // Drops what the probe recorded, so that the lists below, and the indexes into `inputTimes`,
  // start at this open.
  s->settings.clear();
  s->profilesTried.clear();
  s->inputTimes.clear();
  mfenc_encoder* e = open(1);
  ASSERT_NE(e, nullptr) << reason;
  EXPECT_EQ(s->profilesTried, (std::vector<mf::UINT32>{256, 66}));
  EXPECT_EQ(valuesOf(*s, mf::CODECAPI_AVEncCommonRateControlMode), (std::vector<uint64_t>{3}));
  EXPECT_EQ(valuesOf(*s, mf::CODECAPI_AVEncMPVGOPSize), (std::vector<uint64_t>{0xFFFFFFFF}));
  EXPECT_EQ(valuesOf(*s, mf::CODECAPI_AVEncMPVDefaultBPictureCount), (std::vector<uint64_t>{0}));
  // Baseline profiles have no CABAC in H.264, so the setting must not be sent at all, not even as
  // zero.
  EXPECT_TRUE(valuesOf(*s, mf::CODECAPI_AVEncH264CABACEnable).empty());
  // The QP is sent only when it is nonzero and differs from the last one sent: 0, 30, 30, 0, 31
  // and the keyframe's 31 give just 30 and 31. The keyframe request is likewise sent once, for the
  // one frame that asks.
  for (int32_t qp : {0, 30, 30, 0, 31}) ASSERT_TRUE(encode(e, 0, qp)) << reason;
  ASSERT_TRUE(encode(e, 1, 31)) << reason;
  EXPECT_EQ(valuesOf(*s, mf::CODECAPI_AVEncVideoEncodeQP), (std::vector<uint64_t>{30, 31}));
  EXPECT_EQ(valuesOf(*s, mf::CODECAPI_AVEncVideoForceKeyFrame), (std::vector<uint64_t>{1}));
  // Sample times at the open frame rate.
  EXPECT_EQ(s->inputTimes[1] - s->inputTimes[0], 10'000'000 / 30);
  mfenc_close(e);
}

TEST_F(SettingsTest, SetRatesScalesAndClamps) {
  auto s = script();
  fake::SetTransforms({fake::Registration(s, u"Hard", {.hardware = true}, 1)});
  ASSERT_EQ(probe(0).available, 1);
  mfenc_encoder* e = open(0, 1, 0);
  ASSERT_NE(e, nullptr) << reason;
  // Removes the bitrate set at open, leaving only the values the four calls below send.
  s->settings.clear();
  ASSERT_TRUE(mfenc_set_rates(e, 2'000'000, 30, reason));
  ASSERT_TRUE(mfenc_set_rates(e, 2'000'000, 60, reason));
  ASSERT_TRUE(mfenc_set_rates(e, 10, 30, reason));
  ASSERT_TRUE(mfenc_set_rates(e, 2'000'000'000, 1, reason));
  // The rate is scaled by open rate over new rate, since sample times keep the open rate:
  // 2,000,000 * 30 / 60 = 1,000,000. Then it is clamped: 10 rises to 1000, and 2,000,000,000 * 30
  // / 1 is cut to the largest 32-bit value.
  EXPECT_EQ(valuesOf(*s, mf::CODECAPI_AVEncCommonMeanBitRate),
            (std::vector<uint64_t>{2'000'000, 1'000'000, 1000, 0xFFFFFFFF}));
  mfenc_close(e);
}

TEST_F(SettingsTest, MissingCodecSettings) {
  auto s = script();
  s->codecApi = false;
  fake::SetTransforms({fake::Registration(s, u"Plain", {.hardware = true}, 1)});
  // The test encode asks for a keyframe, which needs the codec settings.
  const mfenc_caps caps = probe(0);
  EXPECT_EQ(caps.available, 0);
  EXPECT_STREQ(caps.reason, "Plain: force keyframe: 0x80004002 No such interface supported");
}

using EngineTest = Fixture;

TEST_F(EngineTest, SynchronousBufferingStreamChangesAndBadSamples) {
  // The script change is applied after a clean probe, so it affects the opened encoder and not the
  // choice of transform.
  struct Case {
    const char* name;
    std::function<void(fake::Script&)> script;
    const char* reason;  // of the first frame; empty: it succeeds
  };
  // An empty sample counts as no output, hence the same reason as a buffered frame. The length
  // case claims 13 + 5000 = 5013 bytes in a buffer of 64 * 32 * 3 / 2 = 3072. 17 outputs is one
  // more than MFENC_MAX_UNITS.
  const Case cases[] = {
      {"buffers a frame", [](fake::Script& s) { s.bufferFirst = true; },
       "encoder buffered the frame instead of emitting it"},
      {"changes once", [](fake::Script& s) { s.streamChanges = 1; }, ""},
      {"changes always", [](fake::Script& s) { s.streamChanges = -1; },
       "ProcessOutput: output type keeps changing"},
      {"empty sample", [](fake::Script& s) { s.emptyOutput = true; },
       "encoder buffered the frame instead of emitting it"},
      {"sample longer than its buffer", [](fake::Script& s) { s.overclaim = 5000; },
       "ProcessOutput: sample of 5013 bytes in a buffer of 3072"},
      {"provides samples", [](fake::Script& s) { s.providesSamples = true; }, ""},
      {"never stops giving output", [](fake::Script& s) { s.outputCount = {{0, 17}}; },
       "ProcessOutput: more than 16 outputs for one frame"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = script();
    fake::SetTransforms({fake::Registration(s, u"Soft", {}, 1)});
    ASSERT_EQ(probe(1).available, 1);
    k.script(*s);
    mfenc_encoder* e = open(1);
    ASSERT_NE(e, nullptr) << reason;
    EXPECT_EQ(encode(e, 1, 30), k.reason[0] == 0);
    EXPECT_STREQ(reason, k.reason);
    // A synchronous failure leaves the encoder usable.
    s->bufferFirst = false;
    s->streamChanges = 0;
    s->emptyOutput = false;
    s->overclaim = 0;
    EXPECT_TRUE(encode(e, 0, 30)) << reason;
    mfenc_close(e);
  }
}

TEST_F(EngineTest, AsynchronousOrderAndSilence) {
  auto s = script();
  fake::SetTransforms({fake::Registration(s, u"Async", {.hardware = true, .async = true}, 1)});
  ASSERT_EQ(probe(0).available, 1) << probe(0).reason;
  mfenc_encoder* e = open(0, 1, 0);
  ASSERT_NE(e, nullptr) << reason;
  // Every call must return its own picture, as one unit carrying the time of the input just given.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(encode(e)) << reason;
    EXPECT_EQ(times(out), (std::vector<int64_t>{s->inputTimes.back()}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].time, s->inputTimes.back());
    EXPECT_EQ(inputTime, s->inputTimes.back());
  }
  s->silent = true;
  const auto start = std::chrono::steady_clock::now();
  // The fake answers the pending request for input at once; the output never comes.
  EXPECT_FALSE(encode(e));
  EXPECT_STREQ(reason, "hardware encoder stopped responding");
  // The failure has to come from the event wait running out, so it can't arrive before
  // kEventWaitMs, 2000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kEventWaitMs));
  // A silent asynchronous transform is given up for good: the next call fails at once with its own
  // reason instead of waiting again.
  EXPECT_FALSE(encode(e));
  EXPECT_STREQ(reason, "encoder failed earlier");
  // Zeroed so that only a shutdown made by the close is counted, not those of the probe.
  s->shutdowns = 0;
  mfenc_close(e);  // the pending request is ended by the shutdown
  EXPECT_GE(s->shutdowns, 1);
  EXPECT_EQ(s->alive, 0);
}

// Output drained while the call waits for an input request belongs to an
// earlier picture: it is a unit of its own with that picture's time, ahead of
// this picture's unit, never one unit with it.
TEST_F(EngineTest, AsynchronousLateOutputIsAUnitOfItsOwn) {
  auto s = script();
  s->outputCount = {{1, 2}};  // the second picture comes out as two samples
  fake::SetTransforms({fake::Registration(s, u"Async", {.hardware = true, .async = true}, 1)});
  ASSERT_EQ(probe(0).available, 1);
  mfenc_encoder* e = open(0, 1, 0);
  ASSERT_NE(e, nullptr) << reason;
  // Removes the probe's test pictures; this encoder's times then start at 0.
  s->inputTimes.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(encode(e)) << reason;
    // The second call also returns one unit although its picture yields two samples: the extra one
    // is still queued and comes out during the third call.
    ASSERT_EQ(units.size(), 1u);
  }
  ASSERT_TRUE(encode(e)) << reason;
  const int64_t d = 10'000'000 / 30;
  // With d = 333,333 the pictures are at 0, 333,333 and 666,666, so the late unit must carry
  // 333,333 and this call's own unit 666,666.
  ASSERT_EQ(s->inputTimes, (std::vector<mf::LONGLONG>{0, d, 2 * d}));
  EXPECT_EQ(inputTime, 2 * d);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].time, d);
  EXPECT_EQ(units[1].time, 2 * d);
  EXPECT_EQ(units[0].offset, 0);
  // Units lie end to end in the output, so the second starts where the first ends and their
  // lengths add up to the whole.
  EXPECT_EQ(units[1].offset, units[0].len);
  EXPECT_EQ(units[0].len + units[1].len, int64_t(out.size()));
  const std::vector<uint8_t> second(out.begin() + units[1].offset, out.end());
  EXPECT_EQ(times(second), (std::vector<int64_t>{2 * d}));
  mfenc_close(e);
}

// Unlike the synchronous failures, each of these ends the encoder, even a refused input: the
// second encode must report "encoder failed earlier" rather than try again.
TEST_F(EngineTest, AsynchronousErrors) {
  struct Case {
    const char* name;
    std::function<void(fake::Script&)> script;
    const char* reason;
  };
  const Case cases[] = {
      {"error event", [](fake::Script& s) { s.errorEvent = mf::E_OUTOFMEMORY; },
       "hardware encoder error event: 0x8007000e Not enough memory resources are available to "
       "complete this operation."},
      {"input refused", [](fake::Script& s) { s.processInputResult = mf::MF_E_NOTACCEPTING; },
       "ProcessInput: 0xc00d36b5 The request is invalid in the current state."},
      {"request ended without an event", [](fake::Script& s) { s.eventlessEnd = true; },
       "EndGetEvent: 0x80004003 Invalid pointer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = script();
    fake::SetTransforms({fake::Registration(s, u"Async", {.hardware = true, .async = true}, 1)});
    ASSERT_EQ(probe(0).available, 1);
    k.script(*s);
    mfenc_encoder* e = open(0, 1, 0);
    ASSERT_NE(e, nullptr) << reason;
    EXPECT_FALSE(encode(e));
    EXPECT_STREQ(reason, k.reason);
    EXPECT_FALSE(encode(e));
    EXPECT_STREQ(reason, "encoder failed earlier");
    mfenc_close(e);
  }
}

TEST(MfencBands, EvenBandsOnUpToFourThreads) {
  using Bands = std::vector<std::pair<int32_t, int32_t>>;
  // 1080 / 4 = 270, and (270 + 1) & ~1 stays 270. For 1000 rows on 3 processors, (333 + 1) & ~1 =
  // 334 and the last band takes the remaining 332. Even starts matter because two rows share one
  // chroma row. 1000x1000 is just large enough to split, and 998x1000 is not.
  EXPECT_EQ(mfencBands(1920, 1080, 8), (Bands{{0, 270}, {270, 540}, {540, 810}, {810, 1080}}));
  EXPECT_EQ(mfencBands(1000, 1000, 3), (Bands{{0, 334}, {334, 668}, {668, 1000}}));
  EXPECT_EQ(mfencBands(998, 1000, 8), (Bands{{0, 1000}}));
  EXPECT_EQ(mfencBands(1920, 1080, 1), (Bands{{0, 1080}}));
}

// A BGRA picture of noise, big enough to be converted in bands.
std::vector<uint8_t> noisePicture(int32_t w, int32_t h) {
  std::vector<uint8_t> pix(size_t(w) * h * 4);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i * 2654435761u >> 13);
  return pix;
}

TEST(MfencConvert, BandsGiveTheSingleThreadResultWithOrWithoutThreads) {
  // 1002 rows don't divide evenly by 4: three bands have 250 rows and the last has 252.
  const int32_t w = 1000, h = 1002;
  const std::vector<uint8_t> pix = noisePicture(w, h);
  std::vector<uint8_t> one(size_t(w) * h * 3 / 2), four(one.size()), refused(one.size());
  {
    fake::Scope scope;
    fake::SetProcessors(1);
    EXPECT_EQ(mfencBandThreadsNew(w, h), nullptr);
    mfencConvertNV12(pix.data(), w * 4, w, h, one.data(), nullptr);
    EXPECT_EQ(fake::ThreadsAsked(), 0);
    // Three threads for four bands, made once for every frame after.
    fake::SetProcessors(4);
    mfencBandThreads* threads = mfencBandThreadsNew(w, h);
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(fake::ThreadsAsked(), 3);
    for (int frame = 0; frame < 5; ++frame) {
      // Cleared before each frame, or a band that was skipped would still hold the right bytes
      // from the frame before.
      std::fill(four.begin(), four.end(), 0);
      mfencConvertNV12(pix.data(), w * 4, w, h, four.data(), threads);
      ASSERT_EQ(one, four) << "frame " << frame;
    }
    EXPECT_EQ(fake::ThreadsAsked(), 3);
    mfencBandThreadsFree(threads);
    // Bands whose thread can't be started are converted by the caller.
    fake::SetThreadsFail(true);
    mfencBandThreads* none = mfencBandThreadsNew(w, h);
    ASSERT_NE(none, nullptr);
    // Failed attempts count too, so three more requests make six. The set is still returned; with
    // no thread nothing is offered, and the caller converts each band without waiting on `done`.
    EXPECT_EQ(fake::ThreadsAsked(), 6);
    mfencConvertNV12(pix.data(), w * 4, w, h, refused.data(), none);
    mfencBandThreadsFree(none);
    mfencBandThreadsFree(nullptr);
  }
  EXPECT_EQ(one, four);
  EXPECT_EQ(one, refused);
  // One pixel by the rule: BGRA (10, 20, 30) gives Y (66*30 + 129*20 + 25*10 + 4224) >> 8.
  std::vector<uint8_t> flat(16 * 16 * 4);
  for (size_t i = 0; i < flat.size(); i += 4) flat[i] = 10, flat[i + 1] = 20, flat[i + 2] = 30;
  std::vector<uint8_t> nv12(16 * 16 * 3 / 2);
  mfencConvertNV12(flat.data(), 64, 16, 16, nv12.data(), nullptr);
  // The sum is 9034, so Y is 35. The Y plane takes 16 * 16 = 256 bytes, which puts U (122) at 256
  // and V (133) at 257.
  EXPECT_EQ(nv12[0], (66 * 30 + 129 * 20 + 25 * 10 + 4224) >> 8);
  EXPECT_EQ(nv12[256], (-38 * 30 - 74 * 20 + 112 * 10 + 32896) >> 8);
  EXPECT_EQ(nv12[257], (112 * 30 - 94 * 20 - 18 * 10 + 32896) >> 8);
}

TEST(MfencConvert, TheCallerConvertsTheBandsOfThreadsNotRunningYet) {
  const int32_t w = 1000, h = 1002;
  const std::vector<uint8_t> pix = noisePicture(w, h);
  std::vector<uint8_t> one(size_t(w) * h * 3 / 2), four(one.size());
  mfencConvertNV12(pix.data(), w * 4, w, h, one.data(), nullptr);
  fake::Scope scope;
  fake::SetProcessors(4);
  // Started but not scheduled: a frame does not wait for them.
  fake::SetThreadsHeld(true);
  mfencBandThreads* threads = mfencBandThreadsNew(w, h);
  ASSERT_NE(threads, nullptr);
  EXPECT_EQ(fake::ThreadsAsked(), 3);
  for (int frame = 0; frame < 3; ++frame) {
    std::fill(four.begin(), four.end(), 0);
    mfencConvertNV12(pix.data(), w * 4, w, h, four.data(), threads);
    ASSERT_EQ(one, four) << "held, frame " << frame;
  }
  // Woken late, the threads find their bands taken, then share the next frames.
  fake::SetThreadsHeld(false);
  // Many frames give the caller and the threads the chance to win a band in different orders;
  // whoever claims it, the picture must be the same.
  for (int frame = 0; frame < 50; ++frame) {
    std::fill(four.begin(), four.end(), 0);
    mfencConvertNV12(pix.data(), w * 4, w, h, four.data(), threads);
    ASSERT_EQ(one, four) << "running, frame " << frame;
  }
  mfencBandThreadsFree(threads);
}

// The load runs once per process: each case runs in a process of its own.
TEST(MfencLoad, NotInstalledAndMissingEntryPoint) {
  // This style starts the test program again for each death test, so the load is fresh in each
  // child and not one already done by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression matched against the child's stderr, hence the
  // printing there and the escaped parentheses. The library is back before the second call, which
  // must still fail with the same reason.
  EXPECT_EXIT(
      {
        fake::SetLibraryMissing(true);
        char reason[MFENC_REASON_SIZE] = "";
        const bool first = mfenc_thread_init(reason);
        fake::SetLibraryMissing(false);
        const bool again = mfenc_thread_init(reason);  // a failed load is final
        fprintf(stderr, "%d %d %s\n", first, again, reason);
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "0 0 Media Foundation is not installed \\(on Windows N editions, install the Media "
      "Feature Pack\\)");
  // The library loads but lacks one function, and the reason must name it. `reason` is passed as a
  // pointer and read only when printing, after the init call has filled it.
  EXPECT_EXIT(
      {
        fake::SetMissingEntryPoint("MFCreateSample");
        char reason[MFENC_REASON_SIZE] = "";
        fprintf(stderr, "%d %s\n", mfenc_thread_init(reason), reason);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "0 mfplat.dll is missing MFCreateSample");
}

}  // namespace
