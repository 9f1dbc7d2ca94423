#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "internal/encode/vpxw_internal.h"

namespace {

// The stand-in libraries are built beside this test.
std::string buildPath(const std::string& name) {
  // readlink writes no terminating null, so the string is built from the returned length. If it
  // fails, "./x" is cut after its last slash and the library is looked for in the working folder.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : "./x";
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  // Only the pointers are kept, so the names must outlive the object, as string literals do. The
  // destructor unsets the variables and does not bring back earlier values.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      setenv(k, v, 1);
      names_.push_back(k);
    }
  }
  ~ScopedEnv() {
    for (const char* k : names_) unsetenv(k);
  }

 private:
  std::vector<const char*> names_;
};

TEST(VpxwTest, RateFormulas) {
  struct Kbps {
    int32_t bitrate;
    uint32_t kbps;
  };
  // Rates round to the nearest kilobit but not below 1: 1499 gives 1, 1500 gives 2, and 400 is
  // raised to 1. INT32_MAX is there because adding 500 to it in signed 32-bit arithmetic would
  // overflow.
  for (Kbps c : {Kbps{400, 1}, Kbps{1499, 1}, Kbps{1500, 2}, Kbps{2500000, 2500},
                 Kbps{INT32_MAX, 2147484}}) {
    EXPECT_EQ(vpxw_target_kbps(c.bitrate), c.kbps) << c.bitrate;
  }
  struct Duration {
    uint32_t fps, duration;
  };
  // Durations are ticks of a 90000 Hz clock: 90000 / 7 is 12857.14 and gives 12857. At 120000
  // frames a second the quotient is 0.75, which must become 1, since a zero duration would stop
  // time from advancing.
  for (Duration c : {Duration{30, 3000}, Duration{7, 12857}, Duration{90000, 1},
                     Duration{120000, 1}}) {
    EXPECT_EQ(vpxw_frame_duration(c.fps), c.duration) << c.fps;
  }
  struct Tiles {
    int32_t width, threads, columns;
  };
  // Columns are a base-2 logarithm, limited by both 256-pixel tiles and threads. Width 1920 holds
  // 7 such tiles, so at most 2; with two threads the limit is 1. Width 640 holds 2 tiles and gives
  // 1 despite eight threads.
  for (Tiles c : {Tiles{1920, 8, 2}, Tiles{1920, 2, 1}, Tiles{640, 8, 1}, Tiles{1920, 1, 0},
                  Tiles{255, 8, 0}, Tiles{3840, 8, 3}}) {
    EXPECT_EQ(vpxw_tile_columns(c.width, c.threads), c.columns) << c.width << "/" << c.threads;
  }
  // The result depends on the machine, so only its range can be checked.
  const int32_t t = vpxw_threads();
  EXPECT_GE(t, 1);
  EXPECT_LE(t, 8);
}

TEST(VpxwTest, LoaderRefusesWhatItCannotUse) {
  const std::string fake = buildPath("libfakevpx.so");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<const char*, const char*>> env;
    std::string reason;  // a prefix of the expected reason
  };
  // Versions pack major, minor and patch into one byte each: 0x011200 is 1.18.0, as 0x12 is 18.
  // Version 2.12.0 has a minor number inside the accepted range, so it shows that the major number
  // is checked too.
  const Case cases[] = {
      {"no file", buildPath("no-such-vpx.so"), {}, "tavilo-vpx.so is unavailable ("},
      {"missing entry point", buildPath("libfakevpx_missing.so"), {},
       "tavilo-vpx.so is missing vpx_codec_error_detail"},
      {"minor 10", fake, {{"FAKEVPX_VERSION", "0x010A00"}},
       "libvpx v1.10.0 is unsupported; expected 1.11 to 1.17"},
      {"minor 18", fake, {{"FAKEVPX_VERSION", "0x011200"}},
       "libvpx v1.18.0 is unsupported; expected 1.11 to 1.17"},
      {"major 2", fake, {{"FAKEVPX_VERSION", "0x020C00"}},
       "libvpx v2.12.0 is unsupported; expected 1.11 to 1.17"},
      {"every ABI mismatched", fake, {{"FAKEVPX_ABI", "none"}},
       "libvpx v1.12.0 has an unknown encoder ABI"},
      {"test encoder fails", fake, {{"FAKEVPX_INIT_ERROR", "2"}},
       "tavilo-vpx.so: test encoder failed (error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    vpxw_lib lib;
    char reason[VPXW_REASON_SIZE] = "";
    // These are EXPECTs, not ASSERTs, so a failing case still reaches the loop that unsets its
    // variables.
    EXPECT_EQ(vpxw_load_path(&lib, c.path.c_str(), reason), 0);
    EXPECT_EQ(std::string(reason).substr(0, c.reason.size()), c.reason) << reason;
    EXPECT_EQ(lib.handle, nullptr);
    for (auto [k, v] : c.env) unsetenv(k);
  }
}

TEST(VpxwTest, LoaderTriesTheAbiNumbersInOrder) {
  // Whichever number the loader tries first, the other case passes only if a mismatch does not end
  // the search.
  for (const char* abi : {"37", "39"}) {
    ScopedEnv env{{"FAKEVPX_ABI", abi}};
    vpxw_lib lib;
    char reason[VPXW_REASON_SIZE] = "";
    ASSERT_EQ(vpxw_load_path(&lib, buildPath("libfakevpx.so").c_str(), reason), 1) << reason;
    EXPECT_EQ(lib.abi, atoi(abi));
  }
}

TEST(VpxwTest, RefusedRateChangeKeepsTargetAndDuration) {
  vpxw_lib lib;
  char reason[VPXW_REASON_SIZE] = "";
  const std::string path = buildPath("libfakevpx.so");
  ASSERT_EQ(vpxw_load_path(&lib, path.c_str(), reason), 1) << reason;
  // RTLD_NOLOAD gives the copy already in the process, so the records read below are those of the
  // library the encoder calls.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto count = reinterpret_cast<int (*)()>(dlsym(h, "fakevpx_duration_count"));
  auto duration = reinterpret_cast<unsigned long (*)(int)>(dlsym(h, "fakevpx_duration"));
  auto pts = reinterpret_cast<long long (*)(int)>(dlsym(h, "fakevpx_pts"));

  vpxw_encoder* e = vpxw_open_lib(&lib, 1, 0, 64, 64, 400000, 30, reason);
  ASSERT_NE(e, nullptr) << reason;
  std::vector<uint8_t> pix(64 * 64 * 4);
  const uint8_t* data;
  int64_t len;
  const int base = count();
  ASSERT_EQ(vpxw_encode(e, pix.data(), 256, 0, &data, &len, reason), 1);
  EXPECT_EQ(len, 3);  // the scripted packet, gathered
  {
    // The inner block ends the scripted refusal, which lets the same rate change succeed further
    // down.
    ScopedEnv env{{"FAKEVPX_REFUSE_SET", "1"}};
    EXPECT_EQ(vpxw_set_rates(e, 1000000, 60, reason), 0);
    EXPECT_STREQ(reason, "vpx_codec_enc_config_set: Invalid parameter: scripted refusal");
  }
  uint32_t kbps, dur;
  int32_t threads;
  vpxw_encoder_rates(e, &kbps, &dur, &threads);
  EXPECT_EQ(kbps, 400u);
  EXPECT_EQ(dur, 3000u);
  ASSERT_EQ(vpxw_encode(e, pix.data(), 256, 0, &data, &len, reason), 1);
  ASSERT_EQ(vpxw_set_rates(e, 1000000, 60, reason), 1);
  ASSERT_EQ(vpxw_encode(e, pix.data(), 256, 0, &data, &len, reason), 1);
  ASSERT_EQ(count() - base, 3);
  EXPECT_EQ(duration(base), 3000u);
  EXPECT_EQ(duration(base + 1), 3000u);
  EXPECT_EQ(duration(base + 2), 1500u);
  // Time stamps advance by the duration in force for each frame.
  EXPECT_EQ(pts(base), 0);
  // The new 1500-tick duration does not move the third frame, which starts at 3000 + 3000; it
  // would first show in the start of a fourth.
  EXPECT_EQ(pts(base + 1), 3000);
  EXPECT_EQ(pts(base + 2), 6000);
  vpxw_close(e);
  vpxw_close(nullptr);
}

// VP8's row threads spin while they wait for each other, which on shared
// processors costs many times what they gain; VP9's row threading does not.
TEST(VpxwTest, EncoderThreadsByCodec) {
  vpxw_lib lib;
  char reason[VPXW_REASON_SIZE] = "";
  const std::string path = buildPath("libfakevpx.so");
  ASSERT_EQ(vpxw_load_path(&lib, path.c_str(), reason), 1) << reason;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto threads = reinterpret_cast<unsigned (*)()>(dlsym(h, "fakevpx_threads"));
  ASSERT_NE(threads, nullptr);
  struct Case {
    int vp9, cpus;
    unsigned threads;
  };
  // VP9 takes one thread per processor up to 8, and VP8 stays at one. The rows put vp9 before
  // cpus, while vpxw_open_lib takes them the other way round.
  for (Case c : {Case{1, 8, 8}, Case{1, 4, 4}, Case{1, 2, 2}, Case{1, 16, 8}, Case{0, 8, 1}, Case{0, 2, 1}}) {
    vpxw_encoder* e = vpxw_open_lib(&lib, c.cpus, c.vp9, 1920, 1080, 1000000, 30, reason);
    ASSERT_NE(e, nullptr) << reason;
    EXPECT_EQ(threads(), c.threads) << (c.vp9 ? "VP9" : "VP8") << " on " << c.cpus;
    vpxw_close(e);
  }
}

TEST(VpxwTest, ConversionThreadsFollowThePictureSize) {
  vpxw_lib lib;
  char reason[VPXW_REASON_SIZE] = "";
  ASSERT_EQ(vpxw_load_path(&lib, buildPath("libfakevpx.so").c_str(), reason), 1) << reason;
  struct Case {
    int cpus, w, h, threads;
  };
  // 1280x720 is 921600 pixels and converts on one thread; 1000x1000 is 1000000 and gets four, so
  // the switch lies between them. The processor count still limits it: two processors give two
  // threads.
  for (Case c : {Case{8, 1920, 1080, 4}, Case{2, 1920, 1080, 2}, Case{8, 1280, 720, 1},
                 Case{8, 1000, 1000, 4}}) {
    vpxw_encoder* e = vpxw_open_lib(&lib, c.cpus, 1, c.w, c.h, 1000000, 30, reason);
    ASSERT_NE(e, nullptr) << reason;
    uint32_t kbps, dur;
    int32_t threads;
    vpxw_encoder_rates(e, &kbps, &dur, &threads);
    // This count is for pixel conversion and is separate from the codec's own threads, which reach
    // 8 for the same picture and processors.
    EXPECT_EQ(threads, c.threads) << c.w << "x" << c.h << " on " << c.cpus;
    vpxw_close(e);
  }
}

}  // namespace
