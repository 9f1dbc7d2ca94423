/*
 * Loads the CUDA and NVENC libraries into a driver table, opens encode sessions on its device and
 * turns ARGB pictures into H.264 access units. A failed load leaves its text in the table, and
 * sessionOpen, which probes and opens both go through, stops there with that text. sessionOpen
 * makes an encoder's context reference and session, configure adds one input and one bitstream
 * buffer, and nvenc_close undoes whatever part exists. With a single bitstream buffer, each access
 * unit is released before the next picture is encoded. Functions marked "Context current" rely on
 * their caller's push and pop.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/encode/native_reason.h"
#include "internal/encode/nvenc_internal.h"
#include "internal/platform/library/library.h"

namespace {

// NVENC reports its version as major * 16 + minor.
constexpr uint32_t kNeedVersion = NVENCAPI_MAJOR_VERSION * 16 + NVENCAPI_MINOR_VERSION;
// The first driver release that offers this interface.
constexpr int kNeedDriver = 471;
constexpr CUresult kCudaOutOfMemory = CUresult(2);
// Array sizes given to the driver's list calls; the counts that come back are cut to them before a
// list is read.
constexpr uint32_t kMaxGUIDs = 16;
constexpr uint32_t kMaxFormats = 32;

// H.264 VUI values (the interface's fields are plain integers).
constexpr uint32_t kVideoFormatUnspecified = 5;
constexpr uint32_t kPrimariesBT709 = 1;
constexpr uint32_t kTransferSRGB = 13;
constexpr uint32_t kMatrixSMPTE170M = 6;

// The published NVENCSTATUS names, indexed by status.
constexpr const char* kStatusNames[] = {
    "SUCCESS", "NO_ENCODE_DEVICE", "UNSUPPORTED_DEVICE", "INVALID_ENCODERDEVICE",
    "INVALID_DEVICE", "DEVICE_NOT_EXIST", "INVALID_PTR", "INVALID_EVENT", "INVALID_PARAM",
    "INVALID_CALL", "OUT_OF_MEMORY", "ENCODER_NOT_INITIALIZED", "UNSUPPORTED_PARAM", "LOCK_BUSY",
    "NOT_ENOUGH_BUFFER", "INVALID_VERSION", "MAP_FAILED", "NEED_MORE_INPUT", "ENCODER_BUSY",
    "EVENT_NOT_REGISTERD", "GENERIC", "INCOMPATIBLE_CLIENT_KEY", "UNIMPLEMENTED",
    "RESOURCE_REGISTER_FAILED", "RESOURCE_NOT_REGISTERED", "RESOURCE_NOT_MAPPED",
    "NEED_MORE_OUTPUT",
};

using encode::setReason;

// Calls a driver entry typed to give back the status as the integer it is:
// a driver may return a value NVENCSTATUS does not name, and held in the enum
// such a value is undefined. The C enum and its integer share one ABI.
template <typename... P, typename... A>
nvenc_status call(NVENCSTATUS(NVENCAPI* fn)(P...), A... args) {
  return reinterpret_cast<nvenc_status(NVENCAPI*)(P...)>(fn)(args...);
}

// setReason is not told how large its buffer is, so the size the C header promises to callers has
// to equal the bound it writes to.
static_assert(NVENC_REASON_SIZE == encode::kNativeReasonSize);

// GUID is a plain C struct without padding, so comparing its bytes compares its values.
bool sameGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

bool hasGUID(const GUID* list, uint32_t n, const GUID& g) {
  for (uint32_t i = 0; i < n; ++i) {
    if (sameGUID(list[i], g)) return true;
  }
  return false;
}

// Keeps folders out of a reason: "/opt/x/liba.so" gives "liba.so", and a path without a slash
// comes back whole. The result points into `path`.
const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// Starts zeroed, and nvenc_close takes a null handle as "not created", so the session and buffers
// are stored only after their calls succeed. init.encodeConfig points at this object's own config,
// so a byte copy of an encoder would still refer to the first one.
struct nvenc_encoder {
  CUcontext context;
  void* session;
  NV_ENC_INPUT_PTR input;
  NV_ENC_OUTPUT_PTR bitstream;
  // 1 from a successful nvEncLockBitstream until the matching unlock.
  int32_t locked;
  int32_t width, height;
  uint64_t frameCounter;
  // Kept after opening because a rate change sends the full parameters again.
  NV_ENC_INITIALIZE_PARAMS init;
  NV_ENC_CONFIG config;
  // Borrowed: the table must outlive the encoder.
  const nvenc_driver* drv;
};

namespace {

// CUDA keeps a context stack per thread, so each push needs its pop on the same thread, on failure
// paths too; otherwise the caller's thread is left with this context current.
void push(const nvenc_encoder* e) { e->drv->cuCtxPushCurrent(e->context); }
void pop(const nvenc_encoder* e) {
  CUcontext popped = nullptr;
  e->drv->cuCtxPopCurrent(&popped);
}

// Every entry of the function list this layer calls, so that a driver that
// leaves one out is refused at load instead of being called through null.
bool missingEntry(const NV_ENCODE_API_FUNCTION_LIST& f, const char** name) {
  struct Entry {
    const char* name;
    const void* fn;
  };
  // An entry newly called in this layer belongs here too, since the calls themselves do not test
  // for null.
  const Entry entries[] = {
      {"nvEncOpenEncodeSessionEx", reinterpret_cast<const void*>(f.nvEncOpenEncodeSessionEx)},
      {"nvEncGetEncodeGUIDs", reinterpret_cast<const void*>(f.nvEncGetEncodeGUIDs)},
      {"nvEncGetInputFormats", reinterpret_cast<const void*>(f.nvEncGetInputFormats)},
      {"nvEncGetEncodeProfileGUIDs", reinterpret_cast<const void*>(f.nvEncGetEncodeProfileGUIDs)},
      {"nvEncGetEncodeCaps", reinterpret_cast<const void*>(f.nvEncGetEncodeCaps)},
      {"nvEncGetEncodePresetConfigEx", reinterpret_cast<const void*>(f.nvEncGetEncodePresetConfigEx)},
      {"nvEncInitializeEncoder", reinterpret_cast<const void*>(f.nvEncInitializeEncoder)},
      {"nvEncReconfigureEncoder", reinterpret_cast<const void*>(f.nvEncReconfigureEncoder)},
      {"nvEncCreateInputBuffer", reinterpret_cast<const void*>(f.nvEncCreateInputBuffer)},
      {"nvEncDestroyInputBuffer", reinterpret_cast<const void*>(f.nvEncDestroyInputBuffer)},
      {"nvEncCreateBitstreamBuffer", reinterpret_cast<const void*>(f.nvEncCreateBitstreamBuffer)},
      {"nvEncDestroyBitstreamBuffer", reinterpret_cast<const void*>(f.nvEncDestroyBitstreamBuffer)},
      {"nvEncLockInputBuffer", reinterpret_cast<const void*>(f.nvEncLockInputBuffer)},
      {"nvEncUnlockInputBuffer", reinterpret_cast<const void*>(f.nvEncUnlockInputBuffer)},
      {"nvEncEncodePicture", reinterpret_cast<const void*>(f.nvEncEncodePicture)},
      {"nvEncLockBitstream", reinterpret_cast<const void*>(f.nvEncLockBitstream)},
      {"nvEncUnlockBitstream", reinterpret_cast<const void*>(f.nvEncUnlockBitstream)},
      {"nvEncDestroyEncoder", reinterpret_cast<const void*>(f.nvEncDestroyEncoder)},
      {"nvEncGetLastErrorString", reinterpret_cast<const void*>(f.nvEncGetLastErrorString)},
  };
  for (const Entry& e : entries) {
    if (!e.fn) {
      *name = e.name;
      return true;
    }
  }
  return false;
}

// The context and the session; `transient` (may be null) is set for the
// failures that may pass.
nvenc_encoder* sessionOpen(const nvenc_driver* drv, char* reason, int32_t* transient) {
  // After a failed load the function pointers may be null, so nothing may be called through them.
  if (drv->failure[0]) {
    setReason(reason, "%s", drv->failure);
    return nullptr;
  }
  auto* e = static_cast<nvenc_encoder*>(calloc(1, sizeof(nvenc_encoder)));
  if (!e) {
    setReason(reason, "out of memory");
    return nullptr;
  }
  e->drv = drv;
  const CUresult r = drv->cuDevicePrimaryCtxRetain(&e->context, drv->device);
  if (r != CUDA_SUCCESS) {
    setReason(reason, "cuDevicePrimaryCtxRetain failed (CUresult %d)", int(r));
    if (transient && r == kCudaOutOfMemory) *transient = 1;
    // Plain free, not nvenc_close: the retain failed, so there is no reference to release.
    free(e);
    return nullptr;
  }
  push(e);
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p;
  memset(&p, 0, sizeof(p));
  p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  // For the CUDA device type, NVENC takes the context itself here, not a device number.
  p.device = e->context;
  p.apiVersion = NVENCAPI_VERSION;
  void* session = nullptr;
  const nvenc_status st = call(drv->api.nvEncOpenEncodeSessionEx, &p, &session);
  pop(e);
  if (st != NV_ENC_SUCCESS) {
    // No session to ask for its last error, and none to destroy.
    nvenc_status_text(reason, drv, nullptr, "nvEncOpenEncodeSessionEx", st);
    // Memory or a busy encoder can become free when other sessions end. Other statuses leave the
    // flag as the caller set it.
    if (transient && (st == NV_ENC_ERR_OUT_OF_MEMORY || st == NV_ENC_ERR_ENCODER_BUSY)) *transient = 1;
    // The session is still null, so this just releases the context and frees the encoder.
    nvenc_close(e);
    return nullptr;
  }
  e->session = session;
  return e;
}

// Context current. Fills `profiles` (kMaxGUIDs) and their count.
bool checkH264(const nvenc_encoder* e, GUID* profiles, uint32_t* count, char* reason) {
  const NV_ENCODE_API_FUNCTION_LIST& api = e->drv->api;
  GUID codecs[kMaxGUIDs];
  uint32_t n = 0;
  nvenc_status st = call(api.nvEncGetEncodeGUIDs, e->session, codecs, kMaxGUIDs, &n);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncGetEncodeGUIDs", st);
    return false;
  }
  // The driver's counts are bounded by the arrays given to it.
  if (n > kMaxGUIDs) n = kMaxGUIDs;
  if (!hasGUID(codecs, n, NV_ENC_CODEC_H264_GUID)) {
    setReason(reason, "GPU has no H.264 encoder");
    return false;
  }
  NV_ENC_BUFFER_FORMAT formats[kMaxFormats];
  uint32_t nf = 0;
  st = call(api.nvEncGetInputFormats, e->session, NV_ENC_CODEC_H264_GUID, formats, kMaxFormats, &nf);
  if (nf > kMaxFormats) nf = kMaxFormats;
  bool argb = false;
  // If the query failed, the loop body never runs, and the failure is reported as missing ARGB
  // support.
  for (uint32_t i = 0; st == NV_ENC_SUCCESS && i < nf; ++i) argb = argb || formats[i] == NV_ENC_BUFFER_FORMAT_ARGB;
  if (!argb) {
    setReason(reason, "GPU H.264 encoder does not accept ARGB input");
    return false;
  }
  *count = 0;
  // The list goes back to the caller because configure looks for the requested profile in it and
  // the probe for High 4:4:4.
  st = call(api.nvEncGetEncodeProfileGUIDs, e->session, NV_ENC_CODEC_H264_GUID, profiles, kMaxGUIDs, count);
  if (st != NV_ENC_SUCCESS) {
    *count = 0;
    nvenc_status_text(reason, e->drv, e->session, "nvEncGetEncodeProfileGUIDs", st);
    return false;
  }
  if (*count > kMaxGUIDs) *count = kMaxGUIDs;
  return true;
}

// Needs the context current. A failed query reads as 0, which the probe passes on as no 4:4:4
// support or as a maximum of 0.
int capsValue(const nvenc_encoder* e, NV_ENC_CAPS which) {
  NV_ENC_CAPS_PARAM p;
  memset(&p, 0, sizeof(p));
  p.version = NV_ENC_CAPS_PARAM_VER;
  p.capsToQuery = which;
  int v = 0;
  if (call(e->drv->api.nvEncGetEncodeCaps, e->session, NV_ENC_CODEC_H264_GUID, &p, &v) != NV_ENC_SUCCESS) return 0;
  return v;
}

// Takes the numbers of nvenc_config.profile; any other gives null, which configure turns into a
// reason.
const GUID* profileGUID(int32_t profile) {
  switch (profile) {
    case 0: return &NV_ENC_H264_PROFILE_BASELINE_GUID;
    case 1: return &NV_ENC_H264_PROFILE_HIGH_GUID;
    case 2: return &NV_ENC_H264_PROFILE_HIGH_444_GUID;
  }
  return nullptr;
}

// Used for opening and for rate changes, so both derive the buffer size alike. Both rates must be
// positive: framerate is a divisor, and a negative bitrate would wrap in the unsigned fields.
// 8000000 bits per second at 30 frames give a buffer of 266666 bits, the remainder dropped.
void setRateFields(NV_ENC_RC_PARAMS& rc, int32_t bitrate, int32_t framerate) {
  rc.averageBitRate = uint32_t(bitrate);
  rc.maxBitRate = uint32_t(bitrate);
  // One frame's share: a picture is sent as soon as it is encoded.
  rc.vbvBufferSize = uint32_t(bitrate / framerate);
  rc.vbvInitialDelay = uint32_t(bitrate / framerate);
}

// Context current: preset, configuration, initialisation and the buffers.
bool configure(nvenc_encoder* e, const nvenc_config* cfg, char* reason) {
  // A failure here returns without cleaning up: what was created is already stored in the encoder,
  // and nvenc_open_with closes it.
  const NV_ENCODE_API_FUNCTION_LIST& api = e->drv->api;
  GUID profiles[kMaxGUIDs];
  uint32_t nprofiles = 0;
  if (!checkH264(e, profiles, &nprofiles, reason)) return false;
  const GUID* profile = profileGUID(cfg->profile);
  if (!profile) {
    setReason(reason, "unknown profile %d", cfg->profile);
    return false;
  }
  if (!hasGUID(profiles, nprofiles, *profile)) {
    setReason(reason, "GPU does not support the requested H.264 profile");
    return false;
  }
  NV_ENC_PRESET_CONFIG preset;
  memset(&preset, 0, sizeof(preset));
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  // The nested configuration carries its own version, which the driver checks apart from the outer
  // one.
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  nvenc_status st = call(api.nvEncGetEncodePresetConfigEx, e->session, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID,
                         NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncGetEncodePresetConfigEx", st);
    return false;
  }
  NV_ENC_CONFIG& c = e->config;
  // The driver's preset is the base; fields not set below keep its choice.
  c = preset.presetCfg;
  c.version = NV_ENC_CONFIG_VER;
  c.profileGUID = *profile;
  // Together with idrPeriod below this switches periodic key frames off, so after the first
  // picture an IDR comes on request through nvenc_encode.
  c.gopLength = NVENC_INFINITE_GOPLENGTH;
  // A distance of 1 between P pictures leaves no room for B-frames. Each picture therefore yields
  // its output at once, which nvenc_encode needs when it locks the bitstream right after
  // submitting.
  c.frameIntervalP = 1;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  setRateFields(c.rcParams, cfg->bitrate, cfg->framerate);
  c.rcParams.enableLookahead = 0;
  c.rcParams.zeroReorderDelay = 1;
  c.rcParams.lowDelayKeyFrameScale = 4;
  // Both passes work on the current picture, so the closer bit budget costs GPU time but no frame
  // of delay, unlike lookahead.
  c.rcParams.multiPass = NV_ENC_TWO_PASS_FULL_RESOLUTION;
  NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
  h.outputAUD = 0;
  h.enableIntraRefresh = 0;
  // Parameter sets are repeated with IDR pictures, so a decoder can start at a later one without
  // having seen the first.
  h.repeatSPSPPS = 1;
  h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
  h.level = uint32_t(cfg->level);
  // In H.264, 3 means 4:4:4 and 1 means 4:2:0; of the three profiles only High 4:4:4 may carry 3.
  h.chromaFormatIDC = cfg->profile == 2 ? 3 : 1;
  // Baseline permits neither CABAC nor the 8x8 transform, so the preset's choice must not stand.
  if (cfg->profile == 0) {
    h.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
    h.adaptiveTransformMode = NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE;
  }
  NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h.h264VUIParameters;
  // The VUI tells a decoder how to turn the YUV samples back into RGB: limited range, BT.709
  // primaries, sRGB transfer, SMPTE 170M matrix. Without it a player has to guess, and colours can
  // shift.
  vui.videoSignalTypePresentFlag = 1;
  vui.videoFormat = kVideoFormatUnspecified;
  vui.videoFullRangeFlag = 0;
  vui.colourDescriptionPresentFlag = 1;
  vui.colourPrimaries = kPrimariesBT709;
  vui.transferCharacteristics = kTransferSRGB;
  vui.colourMatrix = kMatrixSMPTE170M;
  vui.bitstreamRestrictionFlag = 1;

  NV_ENC_INITIALIZE_PARAMS& p = e->init;
  memset(&p, 0, sizeof(p));
  p.version = NV_ENC_INITIALIZE_PARAMS_VER;
  p.encodeGUID = NV_ENC_CODEC_H264_GUID;
  p.presetGUID = NV_ENC_PRESET_P1_GUID;
  // Equal aspect and size fields give square pixels. The maximum equals the open size, so a
  // reconfigure has no room to enlarge the picture.
  p.encodeWidth = p.darWidth = p.maxEncodeWidth = uint32_t(cfg->width);
  p.encodeHeight = p.darHeight = p.maxEncodeHeight = uint32_t(cfg->height);
  p.frameRateNum = uint32_t(cfg->framerate);
  p.frameRateDen = 1;
  // Synchronous mode: there is no completion event to wait for, and locking the bitstream does the
  // waiting.
  p.enableEncodeAsync = 0;
  // The driver chooses picture types and order; nvenc_encode can still force an IDR.
  p.enablePTD = 1;
  p.encodeConfig = &e->config;
  p.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  st = call(api.nvEncInitializeEncoder, e->session, &p);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncInitializeEncoder", st);
    return false;
  }

  NV_ENC_CREATE_INPUT_BUFFER in;
  memset(&in, 0, sizeof(in));
  in.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  in.width = uint32_t(cfg->width);
  in.height = uint32_t(cfg->height);
  in.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
  st = call(api.nvEncCreateInputBuffer, e->session, &in);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncCreateInputBuffer", st);
    return false;
  }
  // Stored before the next step, so that nvenc_close destroys it if the bitstream buffer cannot be
  // created.
  e->input = in.inputBuffer;

  NV_ENC_CREATE_BITSTREAM_BUFFER out;
  memset(&out, 0, sizeof(out));
  out.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  st = call(api.nvEncCreateBitstreamBuffer, e->session, &out);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncCreateBitstreamBuffer", st);
    return false;
  }
  e->bitstream = out.bitstreamBuffer;
  return true;
}

// Context current. Copies the picture into the locked input buffer.
bool fillInput(nvenc_encoder* e, const uint8_t* pix, int32_t stride, uint32_t* pitch, char* reason) {
  const NV_ENCODE_API_FUNCTION_LIST& api = e->drv->api;
  NV_ENC_LOCK_INPUT_BUFFER lock;
  memset(&lock, 0, sizeof(lock));
  lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lock.inputBuffer = e->input;
  const nvenc_status st = call(api.nvEncLockInputBuffer, e->session, &lock);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncLockInputBuffer", st);
    return false;
  }
  // Four bytes per ARGB pixel: a width of 48 makes a row of 192 bytes.
  const size_t row = size_t(e->width) * 4;
  auto* dst = static_cast<uint8_t*>(lock.bufferDataPtr);
  // A pitch shorter than a row would write past the driver's buffer.
  if (!dst || lock.pitch < row) {
    // The refusal path unlocks as well, or the buffer would still be locked at the next picture.
    call(api.nvEncUnlockInputBuffer, e->session, e->input);
    setReason(reason, "nvEncLockInputBuffer gave a pitch of %u bytes for rows of %zu", lock.pitch, row);
    return false;
  }
  // Equal row distances allow one copy, padding included. For 48x32 with a stride of 256 it is 192
  // + 256 * 31 = 8128 bytes, not 8192. The stride must be at least a row and the height at least
  // 1.
  if (lock.pitch == uint32_t(stride)) {
    // Up to the last row's pixels only: the source need not pad its last row.
    memcpy(dst, pix, row + size_t(stride) * size_t(e->height - 1));
  } else {
    // Each side steps by its own row distance and padding is left out. Widening to size_t before
    // multiplying keeps large offsets from overflowing 32 bits.
    for (int32_t y = 0; y < e->height; ++y) {
      memcpy(dst + size_t(y) * lock.pitch, pix + size_t(y) * size_t(stride), row);
    }
  }
  // NVENC encodes from an unlocked input buffer, so this has to come before nvEncEncodePicture.
  call(api.nvEncUnlockInputBuffer, e->session, e->input);
  *pitch = lock.pitch;
  return true;
}

// Guards gDriver: the first nvenc_load fills it while concurrent callers wait, and later ones get
// the same table, even after a failed load.
std::once_flag gOnce;
nvenc_driver gDriver;

using libraryLoader = base::Result<platform::library::Library> (*)(std::string_view);

// Runs once per driver: its outcome, kept in drv, is final.
void loadDriver(nvenc_driver* drv, libraryLoader load, const char* cuda, const char* encode) {
  // Zeroing makes an empty failure text mean success and leaves slots not yet reached null.
  memset(drv, 0, sizeof(*drv));
  char* failure = drv->failure;
  auto cudaLib = load(cuda);
  if (!cudaLib.ok()) {
    setReason(failure, "NVIDIA driver not found: %s", cudaLib.error().Text().c_str());
    return;
  }
  auto encodeLib = load(encode);
  if (!encodeLib.ok()) {
    setReason(failure, "NVENC library not found: %s", encodeLib.error().Text().c_str());
    return;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
  // The _v2 names are the real exports. CUDA's header maps the plain names to them by macro, which
  // does not reach into strings.
  const Entry entries[] = {
      {"cuInit", reinterpret_cast<void**>(&drv->cuInit)},
      {"cuDeviceGetCount", reinterpret_cast<void**>(&drv->cuDeviceGetCount)},
      {"cuDeviceGet", reinterpret_cast<void**>(&drv->cuDeviceGet)},
      {"cuDevicePrimaryCtxRetain", reinterpret_cast<void**>(&drv->cuDevicePrimaryCtxRetain)},
      {"cuDevicePrimaryCtxRelease_v2", reinterpret_cast<void**>(&drv->cuDevicePrimaryCtxRelease)},
      {"cuCtxPushCurrent_v2", reinterpret_cast<void**>(&drv->cuCtxPushCurrent)},
      {"cuCtxPopCurrent_v2", reinterpret_cast<void**>(&drv->cuCtxPopCurrent)},
  };
  for (const Entry& e : entries) {
    *e.slot = cudaLib->Symbol(e.name);
    if (!*e.slot) {
      setReason(failure, "driver library is missing symbol %s", e.name);
      return;
    }
  }
  using CreateInstance = nvenc_status (*)(NV_ENCODE_API_FUNCTION_LIST*);
  using MaxVersion = nvenc_status (*)(uint32_t*);
  // These two are looked up by name; the remaining NVENC functions come from the list that
  // `create` fills.
  auto create = reinterpret_cast<CreateInstance>(encodeLib->Symbol("NvEncodeAPICreateInstance"));
  auto maxVersion = reinterpret_cast<MaxVersion>(encodeLib->Symbol("NvEncodeAPIGetMaxSupportedVersion"));
  if (!create || !maxVersion) {
    setReason(failure, "%s is missing NvEncodeAPI entry points", baseName(encode));
    return;
  }
  uint32_t version = 0;
  // A failed query counts as version 0 and so takes the refusal below.
  if (maxVersion(&version) != NV_ENC_SUCCESS) version = 0;
  // Interface 11.1 packs to 11 * 16 + 1 = 177. A driver reporting 176 is refused and shown as 11.0
  // by the shift and mask; 192, which is 12.0, passes.
  if (version < kNeedVersion) {
    setReason(failure, "NVIDIA driver supports NVENC API %u.%u, need %d.%d: update the NVIDIA driver to %d or newer",
              version >> 4, version & 0xF, NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION, kNeedDriver);
    return;
  }
  // Set before the call, because the driver checks it to learn which list layout it is to fill.
  drv->api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  const nvenc_status st = create(&drv->api);
  if (st != NV_ENC_SUCCESS) {
    // The null session keeps nvenc_status_text away from the function list, which is not usable
    // after this failure.
    nvenc_status_text(failure, drv, nullptr, "NvEncodeAPICreateInstance", st);
    return;
  }
  const char* missing = nullptr;
  if (missingEntry(drv->api, &missing)) {
    setReason(failure, "NvEncodeAPICreateInstance left out %s", missing);
    return;
  }
  // Has to run before the device calls below.
  CUresult r = drv->cuInit(0);
  if (r != CUDA_SUCCESS) {
    setReason(failure, "cuInit failed (CUresult %d)", int(r));
    return;
  }
  int count = 0;
  if (drv->cuDeviceGetCount(&count) != CUDA_SUCCESS || count < 1) {
    setReason(failure, "no CUDA device");
    return;
  }
  // Ordinal 0 is the first GPU CUDA lists; every session opened with this table runs on it.
  r = drv->cuDeviceGet(&drv->device, 0);
  if (r != CUDA_SUCCESS) {
    setReason(failure, "cuDeviceGet failed (CUresult %d)", int(r));
    return;
  }
}



}  // namespace

extern "C" {

void nvenc_status_text(char* reason, const nvenc_driver* drv, void* session, const char* function,
                       nvenc_status status) {
  const int n = int(sizeof(kStatusNames) / sizeof(kStatusNames[0]));
  // The status is signed and may lie outside the table, so both ends are checked: 27 and -1 give
  // UNKNOWN, with the number still printed.
  const char* name = status >= 0 && status < n ? kStatusNames[status] : "UNKNOWN";
  // The driver keeps its error text per session; without one, `drv` is not read.
  const char* last = session ? drv->api.nvEncGetLastErrorString(session) : nullptr;
  const bool hasLast = last && last[0];
  setReason(reason, "%s: NV_ENC_ERR_%s (%d)%s%s", function, name, int(status), hasLast ? ": " : "",
            hasLast ? last : "");
}

// Fills the caller's own table and leaves gDriver alone, so several tables can exist side by side.
void nvenc_driver_load(nvenc_driver* drv, const char* cuda, const char* encode) {
  loadDriver(drv, platform::library::Load, cuda, encode);
}

const nvenc_driver* nvenc_load(void) {
  // Both by file name from the system's driver folders, never through a
  // search that could reach the working folder.
  std::call_once(gOnce, [] {
    loadDriver(&gDriver, platform::library::LoadDriver, NVENC_CUDA_LIBRARY, NVENC_ENCODE_LIBRARY);
  });
  return &gDriver;
}

void nvenc_probe_with(const nvenc_driver* drv, nvenc_caps* caps) {
  // Every early exit then reports unavailable and not transient unless sessionOpen says otherwise.
  memset(caps, 0, sizeof(*caps));
  // The driver answers capability questions only within a session, so a probe opens a real one and
  // closes it below.
  nvenc_encoder* e = sessionOpen(drv, caps->reason, &caps->transient);
  if (!e) return;
  push(e);
  GUID profiles[kMaxGUIDs];
  uint32_t n = 0;
  if (checkH264(e, profiles, &n, caps->reason)) {
    caps->available = 1;
    // Both are required: configure refuses High 4:4:4 unless the driver lists that profile,
    // whatever the capability says.
    caps->full_chroma = capsValue(e, NV_ENC_CAPS_SUPPORT_YUV444_ENCODE) != 0 &&
                        hasGUID(profiles, n, NV_ENC_H264_PROFILE_HIGH_444_GUID);
    caps->max_width = capsValue(e, NV_ENC_CAPS_WIDTH_MAX);
    caps->max_height = capsValue(e, NV_ENC_CAPS_HEIGHT_MAX);
    caps->max_level = capsValue(e, NV_ENC_CAPS_LEVEL_MAX);
  }
  pop(e);
  nvenc_close(e);
}

void nvenc_probe(nvenc_caps* caps) { nvenc_probe_with(nvenc_load(), caps); }

nvenc_encoder* nvenc_open_with(const nvenc_driver* drv, const nvenc_config* cfg, char* reason) {
  nvenc_encoder* e = sessionOpen(drv, reason, nullptr);
  if (!e) return nullptr;
  // fillInput takes its row length and row count from these, so later pictures must have this
  // size.
  e->width = cfg->width;
  e->height = cfg->height;
  push(e);
  const bool ok = configure(e, cfg, reason);
  pop(e);
  if (!ok) {
    nvenc_close(e);
    return nullptr;
  }
  return e;
}

nvenc_encoder* nvenc_open(const nvenc_config* cfg, char* reason) {
  return nvenc_open_with(nvenc_load(), cfg, reason);
}

int32_t nvenc_encode(nvenc_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                     nvenc_output* out, char* reason) {
  const NV_ENCODE_API_FUNCTION_LIST& api = e->drv->api;
  push(e);
  uint32_t pitch = 0;
  if (!fillInput(e, pix, stride, &pitch, reason)) {
    pop(e);
    return 0;
  }
  NV_ENC_PIC_PARAMS p;
  memset(&p, 0, sizeof(p));
  p.version = NV_ENC_PIC_PARAMS_VER;
  p.inputWidth = uint32_t(e->width);
  p.inputHeight = uint32_t(e->height);
  // The row distance of the driver's buffer, not the source stride.
  p.inputPitch = pitch;
  p.encodePicFlags = keyframe ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0;
  // Advances even if the encode fails, so a timestamp is not used twice.
  p.inputTimeStamp = e->frameCounter++;
  p.inputBuffer = e->input;
  p.outputBitstream = e->bitstream;
  p.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
  p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  nvenc_status st = call(api.nvEncEncodePicture, e->session, &p);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncEncodePicture", st);
    pop(e);
    return 0;
  }
  NV_ENC_LOCK_BITSTREAM lock;
  memset(&lock, 0, sizeof(lock));
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = e->bitstream;
  // Waits until the picture is finished, since the zeroed doNotWait field asks for a blocking
  // lock.
  st = call(api.nvEncLockBitstream, e->session, &lock);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncLockBitstream", st);
    pop(e);
    return 0;
  }
  // The lock is held past the return because `data` points straight into the driver's buffer;
  // unlocking ends the loan.
  e->locked = 1;
  out->data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
  out->len = lock.bitstreamSizeInBytes;
  // An empty result still returns 1, and the lock still has to be released.
  if (!out->data) out->len = 0;
  pop(e);
  return 1;
}

void nvenc_release_output(nvenc_encoder* e) {
  if (!e->locked) return;
  push(e);
  call(e->drv->api.nvEncUnlockBitstream, e->session, e->bitstream);
  pop(e);
  e->locked = 0;
}

int32_t nvenc_set_rates(nvenc_encoder* e, int32_t bitrate, int32_t framerate, char* reason) {
  // Kept for a refusal: init and config must go on describing what the driver runs with, as the
  // next change starts from them.
  const NV_ENC_INITIALIZE_PARAMS initBefore = e->init;
  const NV_ENC_CONFIG configBefore = e->config;
  e->init.frameRateNum = uint32_t(framerate);
  e->init.frameRateDen = 1;
  // init.encodeConfig points at this config, so the reconfigure sees the new rates although `r`
  // copies just init.
  setRateFields(e->config.rcParams, bitrate, framerate);
  NV_ENC_RECONFIGURE_PARAMS r;
  // The zeroed forceIDR and resetEncoder flags let the rates change without a new key frame.
  memset(&r, 0, sizeof(r));
  r.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  r.reInitEncodeParams = e->init;
  push(e);
  const nvenc_status st = call(e->drv->api.nvEncReconfigureEncoder, e->session, &r);
  pop(e);
  if (st != NV_ENC_SUCCESS) {
    nvenc_status_text(reason, e->drv, e->session, "nvEncReconfigureEncoder", st);
    e->init = initBefore;
    e->config = configBefore;
    return 0;
  }
  return 1;
}

void nvenc_close(nvenc_encoder* e) {
  if (!e) return;
  const nvenc_driver* drv = e->drv;
  if (e->context) push(e);
  // The order matters: unlock, then destroy the buffers, then the session they belong to, all
  // while its context is current.
  if (e->session) {
    if (e->locked) call(drv->api.nvEncUnlockBitstream, e->session, e->bitstream);
    e->locked = 0;
    if (e->input) call(drv->api.nvEncDestroyInputBuffer, e->session, e->input);
    if (e->bitstream) call(drv->api.nvEncDestroyBitstreamBuffer, e->session, e->bitstream);
    call(drv->api.nvEncDestroyEncoder, e->session);
  }
  if (e->context) {
    pop(e);
    // Drops one reference. The primary context is shared per device, so other encoders holding it
    // keep it alive.
    drv->cuDevicePrimaryCtxRelease(drv->device);
  }
  free(e);
}

// Points into the encoder: valid until nvenc_close, and later rate changes show through it.
const NV_ENC_INITIALIZE_PARAMS* nvenc_encoder_params(const nvenc_encoder* e) { return &e->init; }

}  // extern "C"
