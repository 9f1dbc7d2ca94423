// The NVENC layer against the fake NVIDIA driver: loading, the probe, the
// configuration open gives the driver, encoding, the lent output, rate
// changes and that every failure path leaves the driver balanced.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "internal/encode/nvenc_test_util.h"
#include "internal/encode/test_h264_decoder.h"

namespace {

using namespace nvenctest;
using Scripter = std::function<void(fakenv::Script&)>;

// Calls the C layer directly, without the wrapper's checks or its probe cache. A test loads an
// nvenc_driver from fake libraries, scripts faults through fakenv::Get(), runs the probe, open,
// encode or a rate change on it, and reads what reached the driver from fakenv::Recorded(). The
// tables load a new driver for each case, so one case's faults do not reach the next. Each test
// finishes with expectBalanced, which turns a leaked context, session, buffer or lock into a
// failure.
constexpr int kW = 128, kH = 96;
// In field order: width, height, profile 0 (Constrained Baseline), level, bitrate and framerate.
// Cases that need another profile copy it and change that field.
const nvenc_config kBaseline{kW, kH, 0, 31, 1'000'000, 30};

// Call it after the encoder is closed, since an open one still holds its context, session and
// buffers. The thread depth is checked as well because a context pushed and never popped stays
// current on the calling thread.
void expectBalanced() {
  std::string why;
  EXPECT_TRUE(fakenv::Balanced(&why)) << why;
  EXPECT_EQ(fakenv::ThreadDepth(), 0);
}

// GUID has no operator== in C. Comparing bytes is sound because its 4 + 2 + 2 + 8 bytes leave no
// padding.
bool sameGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// NAL unit types of an Annex-B access unit, in order.
std::vector<int> nalTypes(const uint8_t* p, uint32_t n) {
  std::vector<int> out;
  // Written as i + 3 < n because n - 3 would wrap for fewer than three bytes.
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      // The low five bits of the NAL header give the type: 0x67 yields 7 (SPS), 0x68 yields 8
      // (PPS) and 0x65 yields 5 (IDR slice).
      out.push_back(p[i + 3] & 0x1F);
      i += 2;
    }
  }
  return out;
}

// A load failure is stored in the driver, and probe and open must both repeat it word for word
// without touching the device.
TEST(NVENCLoad, EachLoadFailureIsReportedByProbeAndOpen) {
  // The working pair; a case about a library replaces one of the two paths, and the other cases
  // keep both and script the fault.
  const std::string cuda = fakeFile("driver", NVENC_CUDA_LIBRARY);
  const std::string encode = fakeFile("driver", NVENC_ENCODE_LIBRARY);
  struct Case {
    const char* name;
    std::string cudaPath, encodePath;
    Scripter script;
    std::string reason;  // the whole text, or its start when prefix is set
    bool prefix = false;
  };
  // The scripted maximum version packs major * 16 + minor: 11 * 16 + 0 is reported as 11.0 and 9 *
  // 16 + 1 as 9.1, both below the required 11.1. A failed version query reads as 0.0 and ends in
  // the same message.
  const Case cases[] = {
      {"no CUDA library", "/nonexistent/libcuda.so.1", encode, {},
       "NVIDIA driver not found: /nonexistent/libcuda.so.1: cannot open shared object file", true},
      {"no NVENC library", cuda, "/nonexistent/libnvidia-encode.so.1", {},
       "NVENC library not found: /nonexistent/libnvidia-encode.so.1: cannot open shared object file", true},
      {"CUDA entry point missing", fakeFile("no_pop", NVENC_CUDA_LIBRARY), encode, {},
       "driver library is missing symbol cuCtxPopCurrent_v2"},
      {"NVENC entry point missing", cuda, fakeFile("no_version", NVENC_ENCODE_LIBRARY), {},
       "libnvidia-encode.so.1 is missing NvEncodeAPI entry points"},
      {"interface too old", cuda, encode, [](fakenv::Script& s) { s.maxVersion = 11 * 16 + 0; },
       "NVIDIA driver supports NVENC API 11.0, need 11.1: update the NVIDIA driver to 471 or newer"},
      {"much older interface", cuda, encode, [](fakenv::Script& s) { s.maxVersion = 9 * 16 + 1; },
       "NVIDIA driver supports NVENC API 9.1, need 11.1: update the NVIDIA driver to 471 or newer"},
      {"version query fails", cuda, encode,
       [](fakenv::Script& s) { s.maxVersionStatus = NV_ENC_ERR_GENERIC; },
       "NVIDIA driver supports NVENC API 0.0, need 11.1: update the NVIDIA driver to 471 or newer"},
      {"function list refused", cuda, encode,
       [](fakenv::Script& s) { s.createInstance = NV_ENC_ERR_OUT_OF_MEMORY; },
       "NvEncodeAPICreateInstance: NV_ENC_ERR_OUT_OF_MEMORY (10)"},
      {"function list incomplete", cuda, encode, [](fakenv::Script& s) { s.leaveOut = "nvEncEncodePicture"; },
       "NvEncodeAPICreateInstance left out nvEncEncodePicture"},
      {"cuInit fails", cuda, encode, [](fakenv::Script& s) { s.init = CUresult(100); },
       "cuInit failed (CUresult 100)"},
      {"no device", cuda, encode, [](fakenv::Script& s) { s.deviceCount = 0; }, "no CUDA device"},
      {"device count fails", cuda, encode, [](fakenv::Script& s) { s.deviceCountResult = CUresult(3); },
       "no CUDA device"},
      {"device 0 refused", cuda, encode, [](fakenv::Script& s) { s.deviceGet = CUresult(101); },
       "cuDeviceGet failed (CUresult 101)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakenv::Reset();
    // Cases whose fault lies in the library paths leave the script empty, and calling an empty
    // std::function would throw.
    if (c.script) c.script(fakenv::Get());
    nvenc_driver d;
    nvenc_driver_load(&d, c.cudaPath.c_str(), c.encodePath.c_str());
    const std::string failure = d.failure;
    if (c.prefix) {
      // The system loader's text may continue after the expected part. Searching backwards from
      // position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(failure.rfind(c.reason, 0), 0u) << failure;
    } else {
      EXPECT_EQ(failure, c.reason);
    }
    // Final for this driver: a repaired script changes nothing.
    fakenv::Reset();
    nvenc_caps caps;
    // Filled with a nonzero pattern, so a field the probe forgets to write does not pass for 0.
    memset(&caps, 0x7F, sizeof(caps));
    nvenc_probe_with(&d, &caps);
    EXPECT_EQ(caps.available, 0);
    EXPECT_EQ(caps.transient, 0);
    EXPECT_EQ(caps.max_width, 0);
    EXPECT_EQ(caps.reason, failure);
    char reason[NVENC_REASON_SIZE] = "";
    // Open receives a valid configuration, so the stored load failure is the only reason left to
    // refuse it.
    EXPECT_EQ(nvenc_open_with(&d, &kBaseline, reason), nullptr);
    EXPECT_EQ(reason, failure);
    // Counted since the second Reset: neither the probe nor the open got as far as retaining a
    // context.
    EXPECT_EQ(fakenv::Recorded().retains, 0);
    expectBalanced();
  }
}

// The flag decides whether ProbeNVENC asks again, so a lasting fault marked transient would be
// probed on every call, and a passing one marked lasting would disable the encoder for the
// process.
TEST(NVENCProbe, FailuresAreTransientOnlyForMemoryAndABusyEncoder) {
  struct Case {
    const char* name;
    Scripter script;
    const char* reason;
    int transient;
  };
  // The step counts as well as the status: ENCODER_BUSY is transient from the session open but not
  // from the profile list. Once a session exists its last error text is appended, with the newline
  // turned into a space so that the reason stays on one line.
  const Case cases[] = {
      {"context out of memory", [](fakenv::Script& s) { s.retain = CUresult(2); },
       "cuDevicePrimaryCtxRetain failed (CUresult 2)", 1},
      {"context refused otherwise", [](fakenv::Script& s) { s.retain = CUresult(999); },
       "cuDevicePrimaryCtxRetain failed (CUresult 999)", 0},
      // No session exists yet, so its last error text is not asked for.
      {"session out of memory",
       [](fakenv::Script& s) {
         s.fail["nvEncOpenEncodeSessionEx"] = NV_ENC_ERR_OUT_OF_MEMORY;
         s.lastError = "not asked";
       },
       "nvEncOpenEncodeSessionEx: NV_ENC_ERR_OUT_OF_MEMORY (10)", 1},
      {"encoder busy", [](fakenv::Script& s) { s.fail["nvEncOpenEncodeSessionEx"] = NV_ENC_ERR_ENCODER_BUSY; },
       "nvEncOpenEncodeSessionEx: NV_ENC_ERR_ENCODER_BUSY (18)", 1},
      {"session refused otherwise",
       [](fakenv::Script& s) { s.fail["nvEncOpenEncodeSessionEx"] = NV_ENC_ERR_NO_ENCODE_DEVICE; },
       "nvEncOpenEncodeSessionEx: NV_ENC_ERR_NO_ENCODE_DEVICE (1)", 0},
      {"codec list fails with the session's text",
       [](fakenv::Script& s) {
         s.fail["nvEncGetEncodeGUIDs"] = NV_ENC_ERR_GENERIC;
         s.lastError = "codec list\nunavailable";
       },
       "nvEncGetEncodeGUIDs: NV_ENC_ERR_GENERIC (20): codec list unavailable", 0},
      {"no H.264", [](fakenv::Script& s) { s.h264 = false; }, "GPU has no H.264 encoder", 0},
      {"no ARGB input", [](fakenv::Script& s) { s.argb = false; }, "GPU H.264 encoder does not accept ARGB input", 0},
      {"input formats fail", [](fakenv::Script& s) { s.fail["nvEncGetInputFormats"] = NV_ENC_ERR_INVALID_CALL; },
       "GPU H.264 encoder does not accept ARGB input", 0},
      {"profile list fails",
       [](fakenv::Script& s) { s.fail["nvEncGetEncodeProfileGUIDs"] = NV_ENC_ERR_ENCODER_BUSY; },
       "nvEncGetEncodeProfileGUIDs: NV_ENC_ERR_ENCODER_BUSY (18)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvenc_driver d = loadFake(c.script);
    // These faults come after loading, so the driver itself has to load cleanly first.
    ASSERT_EQ(d.failure[0], 0) << d.failure;
    nvenc_caps caps;
    nvenc_probe_with(&d, &caps);
    EXPECT_EQ(caps.available, 0);
    EXPECT_STREQ(caps.reason, c.reason);
    EXPECT_EQ(caps.transient, c.transient);
    // Faults after the session open must still close the session and release the context.
    expectBalanced();
  }
}

// A failed capability query does not fail the probe: the GPU stays available and only the field in
// question reads 0.
TEST(NVENCProbe, CapabilitiesAndFailedQueries) {
  struct Case {
    const char* name;
    Scripter script;
    int fullChroma, maxWidth, maxHeight, maxLevel;
  };
  // full_chroma needs both the High 4:4:4 profile and the 4:4:4 encoding capability, so losing
  // either one clears it while the size and level limits stay.
  const Case cases[] = {
      {"everything", [](fakenv::Script&) {}, 1, 4096, 4096, 51},
      {"no 4:4:4 profile", [](fakenv::Script& s) { s.high444 = false; }, 0, 4096, 4096, 51},
      {"no 4:4:4 encoding", [](fakenv::Script& s) { s.caps[NV_ENC_CAPS_SUPPORT_YUV444_ENCODE] = 0; }, 0, 4096,
       4096, 51},
      {"4:4:4 query fails", [](fakenv::Script& s) { s.capsFail.insert(NV_ENC_CAPS_SUPPORT_YUV444_ENCODE); }, 0,
       4096, 4096, 51},
      {"width query fails", [](fakenv::Script& s) { s.capsFail.insert(NV_ENC_CAPS_WIDTH_MAX); }, 1, 0, 4096, 51},
      {"height query fails", [](fakenv::Script& s) { s.capsFail.insert(NV_ENC_CAPS_HEIGHT_MAX); }, 1, 4096, 0, 51},
      {"level query fails", [](fakenv::Script& s) { s.capsFail.insert(NV_ENC_CAPS_LEVEL_MAX); }, 1, 4096, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvenc_driver d = loadFake(c.script);
    nvenc_caps caps;
    nvenc_probe_with(&d, &caps);
    EXPECT_EQ(caps.available, 1) << caps.reason;
    EXPECT_STREQ(caps.reason, "");
    EXPECT_EQ(caps.transient, 0);
    EXPECT_EQ(caps.full_chroma, c.fullChroma);
    EXPECT_EQ(caps.max_width, c.maxWidth);
    EXPECT_EQ(caps.max_height, c.maxHeight);
    EXPECT_EQ(caps.max_level, c.maxLevel);
    const fakenv::Record r = fakenv::Recorded();
    EXPECT_EQ(r.retains, 1);
    // One session answers all the queries, and the balance check below shows that it is closed
    // again.
    EXPECT_EQ(r.sessionsOpened, 1);
    EXPECT_EQ(r.open.apiVersion, uint32_t(NVENCAPI_VERSION));
    EXPECT_EQ(r.open.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
    expectBalanced();
  }
}

// Opens each profile and compares the configuration the fake received field by field: some values
// are set by open, the others must survive from the preset.
TEST(NVENCOpen, GivesTheDriverThePresetWithOurChanges) {
  struct Case {
    int32_t profile;
    const GUID* guid;
    // The H.264 chroma_format_idc, which is 3 for 4:4:4.
    uint32_t chroma;
    // Constrained Baseline permits neither CABAC nor the 8x8 transform, so open has to override
    // both for profile 0.
    NV_ENC_H264_ENTROPY_CODING_MODE entropy;
    NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE transform;
  };
  // Only Constrained Baseline changes the preset's entropy coding and transform.
  const Case cases[] = {
      {0, &NV_ENC_H264_PROFILE_BASELINE_GUID, 1, NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC,
       NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE},
      {1, &NV_ENC_H264_PROFILE_HIGH_GUID, 1, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC,
       NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE},
      {2, &NV_ENC_H264_PROFILE_HIGH_444_GUID, 3, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC,
       NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    nvenc_driver d = loadFake();
    // Profile 2 is opened with level 0, which has to reach the driver unchanged, as 42 does for
    // the other two.
    const nvenc_config cfg{kW, kH, c.profile, c.profile == 2 ? 0 : 42, 3'000'000, 25};
    char reason[NVENC_REASON_SIZE] = "";
    nvenc_encoder* e = nvenc_open_with(&d, &cfg, reason);
    ASSERT_NE(e, nullptr) << reason;
    const fakenv::Record r = fakenv::Recorded();
    const NV_ENC_CONFIG& k = r.config;
    EXPECT_EQ(k.version, uint32_t(NV_ENC_CONFIG_VER));
    EXPECT_TRUE(sameGUID(k.profileGUID, *c.guid));
    // No keyframe comes from a period; an IDR after the first picture appears only when the caller
    // asks for one.
    EXPECT_EQ(k.gopLength, NVENC_INFINITE_GOPLENGTH);
    // A distance of 1 between P pictures means no B pictures, so output order equals input order.
    EXPECT_EQ(k.frameIntervalP, 1);
    EXPECT_EQ(k.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
    // Constant bitrate: the average and the maximum are the same value.
    EXPECT_EQ(k.rcParams.averageBitRate, 3'000'000u);
    EXPECT_EQ(k.rcParams.maxBitRate, 3'000'000u);
    // 3'000'000 bits per second at 25 frames per second give 120'000 bits. A buffer this small
    // keeps any one picture close to its share, which holds latency down.
    EXPECT_EQ(k.rcParams.vbvBufferSize, 120'000u);  // one frame's share
    EXPECT_EQ(k.rcParams.vbvInitialDelay, 120'000u);
    EXPECT_EQ(k.rcParams.enableLookahead, 0u);
    EXPECT_EQ(k.rcParams.zeroReorderDelay, 1u);
    EXPECT_EQ(k.rcParams.lowDelayKeyFrameScale, 4);
    EXPECT_EQ(k.rcParams.multiPass, NV_ENC_TWO_PASS_FULL_RESOLUTION);
    const NV_ENC_CONFIG_H264& h = k.encodeCodecConfig.h264Config;
    // Without delimiters a keyframe starts with its SPS, which the encode test relies on when it
    // expects the types 7, 8, 5.
    EXPECT_EQ(h.outputAUD, 0u);
    EXPECT_EQ(h.enableIntraRefresh, 0u);
    // Parameter sets are repeated with each IDR picture, so a decoder can start at any keyframe.
    EXPECT_EQ(h.repeatSPSPPS, 1u);
    EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(h.level, uint32_t(cfg.level));
    EXPECT_EQ(h.chromaFormatIDC, c.chroma);
    EXPECT_EQ(h.entropyCodingMode, c.entropy);
    EXPECT_EQ(h.adaptiveTransformMode, c.transform);
    const NV_ENC_CONFIG_H264_VUI_PARAMETERS& v = h.h264VUIParameters;
    // The flags gate the fields after them: the format and range are written only with this flag
    // set, and the three colour codes only with colourDescriptionPresentFlag set too.
    EXPECT_EQ(v.videoSignalTypePresentFlag, 1u);
    EXPECT_EQ(v.videoFormat, 5u);
    EXPECT_EQ(v.videoFullRangeFlag, 0u);
    EXPECT_EQ(v.colourDescriptionPresentFlag, 1u);
    EXPECT_EQ(v.colourPrimaries, 1u);
    EXPECT_EQ(v.transferCharacteristics, 13u);
    EXPECT_EQ(v.colourMatrix, 6u);
    EXPECT_EQ(v.bitstreamRestrictionFlag, 1u);
    // What the preset chose and nothing here changes stays.
    EXPECT_EQ(h.maxNumRefFrames, 3u);
    EXPECT_EQ(h.sliceMode, 3u);
    // The preset's depth survives although lookahead is switched off above, so open clears the
    // enable bit alone.
    EXPECT_EQ(k.rcParams.lookaheadDepth, 8);
    EXPECT_EQ(k.rcParams.constQP.qpIntra, 25u);

    const NV_ENC_INITIALIZE_PARAMS& p = r.init;
    EXPECT_TRUE(sameGUID(p.encodeGUID, NV_ENC_CODEC_H264_GUID));
    EXPECT_TRUE(sameGUID(p.presetGUID, NV_ENC_PRESET_P1_GUID));
    EXPECT_EQ(p.encodeWidth, uint32_t(kW));
    EXPECT_EQ(p.darWidth, uint32_t(kW));
    // The maximum equals the configured size, so the session has no room to grow to larger
    // pictures.
    EXPECT_EQ(p.maxEncodeWidth, uint32_t(kW));
    EXPECT_EQ(p.encodeHeight, uint32_t(kH));
    EXPECT_EQ(p.darHeight, uint32_t(kH));
    EXPECT_EQ(p.maxEncodeHeight, uint32_t(kH));
    EXPECT_EQ(p.frameRateNum, 25u);
    EXPECT_EQ(p.frameRateDen, 1u);
    // In synchronous mode the output is fetched by a lock call that waits for it, with no
    // completion events to handle.
    EXPECT_EQ(p.enableEncodeAsync, 0u);
    // The driver decides picture types itself, so a keyframe is requested through picture flags
    // and not through a type.
    EXPECT_EQ(p.enablePTD, 1u);
    EXPECT_EQ(p.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    EXPECT_TRUE(r.badVersions.empty());
    // One context, one session, one input and one output buffer while open.
    EXPECT_EQ(r.retains, 1);
    // With a single buffer each way only one picture can be in flight, so its output must be given
    // back before the next encode.
    EXPECT_EQ(r.inputsCreated, 1);
    EXPECT_EQ(r.bitstreamsCreated, 1);
    // Open pops the context it pushed even though the encoder stays alive.
    EXPECT_EQ(fakenv::ThreadDepth(), 0);
    nvenc_close(e);
    expectBalanced();
  }
}

// The cases follow open through its steps, so later ones have more to undo: when the bitstream
// buffer fails, the input buffer, the session and the context already exist.
TEST(NVENCOpen, EachFailureFreesEverythingItMade) {
  struct Case {
    const char* name;
    Scripter script;
    nvenc_config cfg;
    const char* reason;
  };
  // Sets a last error text as well, which shows when it is used: the session case lacks ":
  // refused" because no session exists yet, and the formats case reports its own message instead
  // of the status.
  auto failing = [](const char* fn) {
    return [fn](fakenv::Script& s) {
      s.fail[fn] = NV_ENC_ERR_INVALID_PARAM;
      s.lastError = "refused";
    };
  };
  // The wrapper would stop this value earlier; here the layer has to refuse it on its own.
  nvenc_config profile7 = kBaseline;
  profile7.profile = 7;
  // A known profile, which its case makes unavailable by removing it from the fake's profile list.
  nvenc_config high444 = kBaseline;
  high444.profile = 2;
  const Case cases[] = {
      {"context", [](fakenv::Script& s) { s.retain = CUresult(2); }, kBaseline,
       "cuDevicePrimaryCtxRetain failed (CUresult 2)"},
      {"session", failing("nvEncOpenEncodeSessionEx"), kBaseline,
       "nvEncOpenEncodeSessionEx: NV_ENC_ERR_INVALID_PARAM (8)"},
      {"codecs", failing("nvEncGetEncodeGUIDs"), kBaseline, "nvEncGetEncodeGUIDs: NV_ENC_ERR_INVALID_PARAM (8): refused"},
      {"no H.264", [](fakenv::Script& s) { s.h264 = false; }, kBaseline, "GPU has no H.264 encoder"},
      {"formats", failing("nvEncGetInputFormats"), kBaseline, "GPU H.264 encoder does not accept ARGB input"},
      {"profiles", failing("nvEncGetEncodeProfileGUIDs"), kBaseline,
       "nvEncGetEncodeProfileGUIDs: NV_ENC_ERR_INVALID_PARAM (8): refused"},
      {"unknown profile", [](fakenv::Script&) {}, profile7, "unknown profile 7"},
      {"profile not offered", [](fakenv::Script& s) { s.high444 = false; }, high444,
       "GPU does not support the requested H.264 profile"},
      {"preset", failing("nvEncGetEncodePresetConfigEx"), kBaseline,
       "nvEncGetEncodePresetConfigEx: NV_ENC_ERR_INVALID_PARAM (8): refused"},
      {"initialise", failing("nvEncInitializeEncoder"), kBaseline,
       "nvEncInitializeEncoder: NV_ENC_ERR_INVALID_PARAM (8): refused"},
      {"input buffer", failing("nvEncCreateInputBuffer"), kBaseline,
       "nvEncCreateInputBuffer: NV_ENC_ERR_INVALID_PARAM (8): refused"},
      {"bitstream buffer", failing("nvEncCreateBitstreamBuffer"), kBaseline,
       "nvEncCreateBitstreamBuffer: NV_ENC_ERR_INVALID_PARAM (8): refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvenc_driver d = loadFake(c.script);
    char reason[NVENC_REASON_SIZE] = "";
    // Null leaves the caller nothing to close, so the cleanup must be complete when open returns.
    EXPECT_EQ(nvenc_open_with(&d, &c.cfg, reason), nullptr);
    EXPECT_STREQ(reason, c.reason);
    expectBalanced();
  }
}

// Covers the whole path of a picture: the flags given to the driver, the NAL types that come back
// and whether a real decode succeeds.
TEST(NVENCEncode, KeyframesOnRequestOnlyAndEveryPictureDecodes) {
  nvenc_driver d = loadFake();
  char reason[NVENC_REASON_SIZE] = "";
  nvenc_encoder* e = nvenc_open_with(&d, &kBaseline, reason);
  ASSERT_NE(e, nullptr) << reason;
  // One decoder serves all six pictures, since those that are not keyframes refer to earlier ones
  // and could not be decoded alone.
  encode::TestDecoder dec;
  // Pictures 0 and 4 are requested; the rest have to come out as plain slices, as the infinite GOP
  // adds no IDR of its own.
  const bool keyframes[] = {true, false, false, false, true, false};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> px = picture(kW, kH, kW * 4, i);
    nvenc_output out{};
    ASSERT_EQ(nvenc_encode(e, px.data(), kW * 4, keyframes[i], &out, reason), 1) << reason;
    EXPECT_EQ(fakenv::ThreadDepth(), 0);
    const fakenv::Record r = fakenv::Recorded();
    // A keyframe asks for the IDR and its parameter sets together; any other picture carries no
    // flags at all.
    EXPECT_EQ(r.picture.encodePicFlags,
              keyframes[i] ? uint32_t(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0u);
    // nvenc_encode takes no time, so the encoder numbers its pictures itself, starting from 0.
    EXPECT_EQ(r.picture.inputTimeStamp, uint64_t(i));
    const std::vector<int> types = nalTypes(out.data, out.len);
    if (keyframes[i]) {
      EXPECT_EQ(types, (std::vector<int>{7, 8, 5}));
    } else {
      EXPECT_EQ(types, (std::vector<int>{1}));
    }
    ASSERT_TRUE(dec.decode(out.data, out.len));
    EXPECT_EQ(dec.frame->width, kW);
    EXPECT_EQ(dec.frame->height, kH);
    // Comes after the last use of out.data, and before the next round, which needs the single
    // output buffer free.
    nvenc_release_output(e);
  }
  // Each call makes the context current on its own thread.
  std::thread([&] {
    const std::vector<uint8_t> px = picture(kW, kH, kW * 4, 7);
    nvenc_output out{};
    // A CUDA context is current per thread, so this call cannot rely on anything the opening
    // thread pushed.
    EXPECT_EQ(nvenc_encode(e, px.data(), kW * 4, 0, &out, reason), 1) << reason;
    nvenc_release_output(e);
    // Has to be checked on this thread; the main thread's depth would not show a context left
    // here.
    EXPECT_EQ(fakenv::ThreadDepth(), 0);
  }).join();
  nvenc_close(e);
  expectBalanced();
}

// The output stays locked from a successful encode until release or close, and each lock must be
// undone exactly once.
TEST(NVENCEncode, LentOutputIsGivenBackByReleaseOrClose) {
  nvenc_driver d = loadFake();
  char reason[NVENC_REASON_SIZE] = "";
  nvenc_encoder* e = nvenc_open_with(&d, &kBaseline, reason);
  ASSERT_NE(e, nullptr) << reason;
  const std::vector<uint8_t> px = picture(kW, kH, kW * 4, 0);
  nvenc_release_output(e);  // nothing lent: nothing happens
  EXPECT_EQ(fakenv::Recorded().bitstreamUnlocks, 0);
  nvenc_output out{};
  ASSERT_EQ(nvenc_encode(e, px.data(), kW * 4, 1, &out, reason), 1) << reason;
  // The driver refuses a picture while its one output is still lent out.
  nvenc_output again{};
  // The refused call must leave the first output lent, so that the release below still has
  // something to unlock.
  EXPECT_EQ(nvenc_encode(e, px.data(), kW * 4, 0, &again, reason), 0);
  EXPECT_STREQ(reason, "nvEncEncodePicture: NV_ENC_ERR_LOCK_BUSY (13)");
  nvenc_release_output(e);
  // The second release finds nothing lent, so the unlock count stays at 1.
  nvenc_release_output(e);
  EXPECT_EQ(fakenv::Recorded().bitstreamUnlocks, 1);
  // Works again now that the output was given back, and is deliberately left lent for the close
  // below.
  ASSERT_EQ(nvenc_encode(e, px.data(), kW * 4, 0, &out, reason), 1) << reason;
  // Closed with its output still lent: unlocked before the buffer goes.
  nvenc_close(e);
  expectBalanced();
  // Closing a null encoder must be accepted.
  nvenc_close(nullptr);
}

// The second encode on the same encoder is the real check: it would fail if the first had left a
// buffer locked.
TEST(NVENCEncode, AFailedPictureLeavesTheEncoderUsable) {
  // In the order a picture passes through them, so a failure at the last one comes after the
  // driver has already accepted the picture.
  const char* const steps[] = {"nvEncLockInputBuffer", "nvEncEncodePicture", "nvEncLockBitstream"};
  for (const char* fn : steps) {
    SCOPED_TRACE(fn);
    nvenc_driver d = loadFake();
    char reason[NVENC_REASON_SIZE] = "";
    nvenc_encoder* e = nvenc_open_with(&d, &kBaseline, reason);
    ASSERT_NE(e, nullptr) << reason;
    const std::vector<uint8_t> px = picture(kW, kH, kW * 4, 0);
    // Armed only after open, so that the encoder itself is created without a fault.
    fakenv::Get().fail[fn] = NV_ENC_ERR_ENCODER_BUSY;
    nvenc_output out{};
    EXPECT_EQ(nvenc_encode(e, px.data(), kW * 4, 1, &out, reason), 0);
    // The reason names the step that failed; no last error text is scripted, so nothing follows
    // the status.
    EXPECT_EQ(std::string(reason), std::string(fn) + ": NV_ENC_ERR_ENCODER_BUSY (18)");
    EXPECT_EQ(fakenv::ThreadDepth(), 0);
    fakenv::Get().fail.clear();
    ASSERT_EQ(nvenc_encode(e, px.data(), kW * 4, 1, &out, reason), 1) << reason;
    nvenc_release_output(e);
    nvenc_close(e);
    expectBalanced();
  }
}

// Rates live in two places, the driver and the encoder's stored parameters, and a refusal must not
// let them drift apart.
TEST(NVENCRates, ReconfigureChangesTheRatesAndARefusalRestoresThem) {
  nvenc_driver d = loadFake();
  char reason[NVENC_REASON_SIZE] = "";
  nvenc_encoder* e = nvenc_open_with(&d, &kBaseline, reason);
  ASSERT_NE(e, nullptr) << reason;
  // Reads the encoder's stored parameters, not the fake's record, so it also shows what a later
  // change would start from.
  auto expectRates = [&](uint32_t bitrate, uint32_t fps) {
    const NV_ENC_INITIALIZE_PARAMS* p = nvenc_encoder_params(e);
    EXPECT_EQ(p->frameRateNum, fps);
    EXPECT_EQ(p->frameRateDen, 1u);
    EXPECT_EQ(p->encodeConfig->rcParams.averageBitRate, bitrate);
    EXPECT_EQ(p->encodeConfig->rcParams.maxBitRate, bitrate);
    // Integer division: 2'000'000 / 60 gives 33'333, with the fraction dropped.
    EXPECT_EQ(p->encodeConfig->rcParams.vbvBufferSize, bitrate / fps);
    EXPECT_EQ(p->encodeConfig->rcParams.vbvInitialDelay, bitrate / fps);
  };

  ASSERT_EQ(nvenc_set_rates(e, 2'000'000, 60, reason), 1) << reason;
  // A snapshot, so it is taken again after the last change below.
  fakenv::Record r = fakenv::Recorded();
  EXPECT_EQ(r.reconfigures, 1);
  // Neither a reset nor a forced IDR, so the stream continues across a rate change without an
  // extra keyframe.
  EXPECT_EQ(r.reconfigure.resetEncoder, 0u);
  EXPECT_EQ(r.reconfigure.forceIDR, 0u);
  EXPECT_EQ(r.reconfigure.reInitEncodeParams.frameRateNum, 60u);
  EXPECT_EQ(r.config.rcParams.averageBitRate, 2'000'000u);
  EXPECT_EQ(r.config.rcParams.vbvBufferSize, 33'333u);
  // A reconfiguration passes the whole configuration again, so settings other than the rates have
  // to be carried along.
  EXPECT_EQ(r.config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
  expectRates(2'000'000, 60);

  fakenv::Get().fail["nvEncReconfigureEncoder"] = NV_ENC_ERR_INVALID_PARAM;
  // Had the refused values stayed, the buffer would read 9'000'000 / 15 = 600'000 instead of the
  // 33'333 expected below.
  EXPECT_EQ(nvenc_set_rates(e, 9'000'000, 15, reason), 0);
  EXPECT_STREQ(reason, "nvEncReconfigureEncoder: NV_ENC_ERR_INVALID_PARAM (8)");
  expectRates(2'000'000, 60);
  fakenv::Get().fail.clear();

  // The next change starts from the restored values, not the refused ones.
  ASSERT_EQ(nvenc_set_rates(e, 2'000'000, 30, reason), 1) << reason;
  r = fakenv::Recorded();
  EXPECT_EQ(r.reconfigure.reInitEncodeParams.frameRateNum, 30u);
  // Follows from the new framerate with the bitrate unchanged: 2'000'000 / 30, rounded down.
  EXPECT_EQ(r.config.rcParams.vbvBufferSize, 66'666u);
  expectRates(2'000'000, 30);
  nvenc_close(e);
  expectBalanced();
}

}  // namespace
