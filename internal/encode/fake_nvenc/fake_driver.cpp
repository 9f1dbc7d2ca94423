/*
 * Imitates the CUDA and NVENC drivers in software, with a context stack per thread, a table of
 * live sessions and real H.264 output from OpenH264 after a libyuv colour conversion. A client
 * retains and pushes the context, fills its function table through createInstance, opens and
 * initialises a session, creates buffers, then repeats lock, fill, unlock, encode and read back.
 * Script decides the results and failures, Record collects counts and misuse, and Balanced turns
 * those into a verdict. Script, Record and the session table share one mutex.
 */
#include "internal/encode/fake_nvenc/fake_driver.h"

#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace fakenv {
namespace {

struct Session;

// Its address is the handle a client holds; being in Session::inputs is what proves the handle
// live before it is dereferenced.
struct Input {
  Session* s;
  uint8_t* mem;  // exactly pitch * height bytes
  uint32_t pitch;
  bool locked = false;
};

struct Bitstream {
  Session* s;
  std::vector<uint8_t> bytes;
  bool idr = false;
  bool locked = false;
};

// Its address is the encoder handle. It owns its buffers and the OpenH264 encoder until
// destroyEncoder releases them.
struct Session {
  CUcontext ctx;
  bool initialised = false;
  NV_ENC_INITIALIZE_PARAMS init{};
  // The session's own copy; init.encodeConfig is pointed at it by keep().
  NV_ENC_CONFIG config{};
  std::set<Input*> inputs;
  std::set<Bitstream*> bitstreams;
  ISVCEncoder* enc = nullptr;
  std::vector<uint8_t> i420;
  // Pictures given to OpenH264; drives the timestamps and tells the first picture from later ones.
  int64_t frames = 0;
};

std::mutex mu;
Script script;                 // guarded by mu
Record record;                 // guarded by mu
std::set<Session*> sessions;   // guarded by mu
int primaryRefs = 0;           // guarded by mu
std::string lastErrorText;     // guarded by mu; handed out by nvEncGetLastErrorString
// Never read; its address serves as a unique, non-null context handle.
int primaryStorage;
const CUcontext kPrimary = reinterpret_cast<CUcontext>(&primaryStorage);
// CUDA's current context belongs to a thread, so a push on one thread does not make the context
// current on another.
thread_local std::vector<CUcontext> stack;

using Lock = std::lock_guard<std::mutex>;

// The caller must hold mu, which is not recursive; the same goes for the helpers below that touch
// script or record.
void note(const std::string& what) { record.misuse.push_back(what); }

// A mismatch is remembered by structure name, so Balanced fails later even if the client recovers
// from the error.
bool version(uint32_t got, uint32_t want, const char* name) {
  if (got == want) return true;
  record.badVersions.push_back(name);
  return false;
}

// Looks the status up by NVENC function name. The entry is not consumed, so the failure repeats
// until the script changes.
NVENCSTATUS scripted(const char* fn) {
  auto it = script.fail.find(fn);
  return it == script.fail.end() ? NV_ENC_SUCCESS : it->second;
}

// The session behind a handle, checked to be live and current.
Session* session(void* handle, const char* fn) {
  auto* s = static_cast<Session*>(handle);
  // The pointer is only compared here, not dereferenced, so a handle to a destroyed session gives
  // an error instead of a read of freed memory.
  if (!sessions.count(s)) {
    note(std::string(fn) + " on an unknown session");
    return nullptr;
  }
  // A wrong current context is noted as misuse but the call goes on; the failure surfaces in
  // Balanced.
  if (stack.empty() || stack.back() != s->ctx) note(fn);
  return s;
}

// A macro because it declares `lock` and `s` in the calling function and returns from it; the
// mutex then stays held to the end of that function. It expects a parameter named `encoder`. An
// unknown session is reported ahead of a scripted failure.
#define SESSION(fn)                                  \
  Lock lock(mu);                                     \
  Session* s = session(encoder, fn);                 \
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;   \
  if (NVENCSTATUS st = scripted(fn)) return st;

void freeEncoder(Session* s) {
  if (s->enc) {
    s->enc->Uninitialize();
    WelsDestroySVCEncoder(s->enc);
    // Makes a second call a no-op.
    s->enc = nullptr;
  }
}

// Replaces the session's encoder using s->init and s->config, so keep() must have run. On failure
// s->enc stays null.
bool startEncoder(Session* s) {
  freeEncoder(s);
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return false;
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  const int w = int(s->init.encodeWidth), h = int(s->init.encodeHeight);
  // A rate of 0 falls back to 30 frames per second, and a bitrate of 0 below to 1000000 bits per
  // second.
  const float fps = float(s->init.frameRateNum ? s->init.frameRateNum : 30);
  const int bitrate = int(s->config.rcParams.averageBitRate ? s->config.rcParams.averageBitRate : 1000000);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.fMaxFrameRate = fps;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  // No periodic intra pictures; with scene change detection also off, an IDR after the first
  // picture comes from ForceIntraFrame.
  p.uiIntraPeriod = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // Keeps rate control from dropping pictures to meet the bitrate.
  p.bEnableFrameSkip = false;
  p.bEnableSceneChangeDetect = false;
  p.iMultipleThreadIdc = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iNumRefFrame = 1;
  // The single spatial layer carries its own size and rates, which must agree with the overall
  // ones.
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = fps;
  l.iSpatialBitrate = bitrate;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (enc->InitializeExt(&p) != 0) {
    // Not yet stored in the session, so freeEncoder could not release it later.
    WelsDestroySVCEncoder(enc);
    return false;
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  s->enc = enc;
  // 4:2:0 needs one full plane and two quarter planes: 64x64 takes 4096 + 1024 + 1024 = 6144
  // bytes.
  s->i420.assign(size_t(w) * h * 3 / 2, 0);
  return true;
}

bool encodePicture(Session* s, const Input* in, Bitstream* out, bool forceIDR) {
  const int w = int(s->init.encodeWidth), h = int(s->init.encodeHeight);
  uint8_t* y = s->i420.data();
  // The three planes lie back to back; at 64x64 U starts at byte 4096 and V at 5120.
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w) * h / 4;
  // libyuv names ARGB by its little-endian word, which in memory is blue, green, red, alpha, the
  // same layout as NVENC's ARGB format.
  libyuv::ARGBToI420(in->mem, int(in->pitch), y, w, u, w / 2, v, w / 2, w, h);
  // The first picture of a stream is an IDR anyway, so forcing matters from the second on.
  if (forceIDR && s->frames > 0) s->enc->ForceIntraFrame(true);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  // Timestamps run 0, 33, 66; the counter advances even if the encode below fails.
  pic.uiTimeStamp = s->frames++ * 33;
  SFrameBSInfo info{};
  if (s->enc->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
  out->bytes.clear();
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t n = 0;
    // A layer's NAL units are contiguous in pBsBuf, so their summed lengths give its size. The
    // bytes are copied because OpenH264 owns that buffer.
    for (int k = 0; k < layer.iNalCount; ++k) n += size_t(layer.pNalLengthInByte[k]);
    out->bytes.insert(out->bytes.end(), layer.pBsBuf, layer.pBsBuf + n);
  }
  // Taken from the encoder's result, not from the request, so an unforced first picture is still
  // reported as an IDR.
  out->idr = info.eFrameType == videoFrameTypeIDR;
  return true;
}

NVENCSTATUS NVENCAPI openSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
  Lock lock(mu);
  if (!p || !encoder) return NV_ENC_ERR_INVALID_PTR;
  if (!version(p->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, "NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS")) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  // Stored before the scripted failure and the device checks, so a refused open can still be
  // inspected.
  record.open = *p;
  if (NVENCSTATUS st = scripted("nvEncOpenEncodeSessionEx")) return st;
  // Accepts just the primary context, and only while it is retained.
  if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA || p->device != kPrimary || primaryRefs < 1) {
    return NV_ENC_ERR_INVALID_DEVICE;
  }
  if (p->apiVersion != NVENCAPI_VERSION) return NV_ENC_ERR_INVALID_VERSION;
  if (stack.empty() || stack.back() != kPrimary) note("nvEncOpenEncodeSessionEx");
  auto* s = new Session();
  s->ctx = kPrimary;
  // From here the table entry is what makes the handle valid; destroyEncoder removes it and frees
  // the session.
  sessions.insert(s);
  record.sessionsOpened++;
  *encoder = s;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getGUIDs(void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
  SESSION("nvEncGetEncodeGUIDs");
  std::vector<GUID> list = {NV_ENC_CODEC_HEVC_GUID};
  if (script.h264) list.push_back(NV_ENC_CODEC_H264_GUID);
  // Writes at most `size` entries, while a non-zero script.codecCount replaces the reported count.
  // With H.264 on, size 4 and codecCount 100, two GUIDs are written and 100 is reported.
  for (uint32_t i = 0; i < list.size() && i < size; ++i) guids[i] = list[i];
  *count = script.codecCount ? script.codecCount : uint32_t(list.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getFormats(void* encoder, GUID codec, NV_ENC_BUFFER_FORMAT* formats, uint32_t size,
                                uint32_t* count) {
  SESSION("nvEncGetInputFormats");
  std::vector<NV_ENC_BUFFER_FORMAT> list = {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_ABGR};
  // Input buffers are accepted in ARGB alone, so switching this off presents a device the client
  // cannot feed.
  if (script.argb) list.push_back(NV_ENC_BUFFER_FORMAT_ARGB);
  for (uint32_t i = 0; i < list.size() && i < size; ++i) formats[i] = list[i];
  *count = uint32_t(list.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getProfiles(void* encoder, GUID codec, GUID* guids, uint32_t size, uint32_t* count) {
  SESSION("nvEncGetEncodeProfileGUIDs");
  std::vector<GUID> list = {NV_ENC_H264_PROFILE_BASELINE_GUID, NV_ENC_H264_PROFILE_MAIN_GUID,
                            NV_ENC_H264_PROFILE_HIGH_GUID};
  if (script.high444) list.push_back(NV_ENC_H264_PROFILE_HIGH_444_GUID);
  for (uint32_t i = 0; i < list.size() && i < size; ++i) guids[i] = list[i];
  *count = uint32_t(list.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* p, int* value) {
  SESSION("nvEncGetEncodeCaps");
  if (!version(p->version, NV_ENC_CAPS_PARAM_VER, "NV_ENC_CAPS_PARAM")) return NV_ENC_ERR_INVALID_VERSION;
  if (script.capsFail.count(p->capsToQuery)) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  // Capabilities the script does not list read as 0, with success; capsFail is how a query is made
  // to fail.
  auto it = script.caps.find(p->capsToQuery);
  *value = it == script.caps.end() ? 0 : it->second;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getPreset(void* encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                               NV_ENC_PRESET_CONFIG* p) {
  SESSION("nvEncGetEncodePresetConfigEx");
  // The nested config carries a version of its own that the client must set before the call.
  // Evaluation stops at the first mismatch, so one name is recorded per call.
  if (!version(p->version, NV_ENC_PRESET_CONFIG_VER, "NV_ENC_PRESET_CONFIG") ||
      !version(p->presetCfg.version, NV_ENC_CONFIG_VER, "NV_ENC_CONFIG")) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  // GUID is a plain C structure without an equality operator, hence the byte comparison.
  if (memcmp(&preset, &NV_ENC_PRESET_P1_GUID, sizeof(GUID)) != 0 ||
      tuning != NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY) {
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  // Recognisable values: the ones the layer must change and ones it must keep.
  NV_ENC_CONFIG& c = p->presetCfg;
  c.gopLength = 250;
  c.frameIntervalP = 3;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  c.rcParams.constQP = {28, 31, 25};
  c.rcParams.enableLookahead = 1;
  c.rcParams.lookaheadDepth = 8;
  c.rcParams.lowDelayKeyFrameScale = 1;
  c.rcParams.multiPass = NV_ENC_MULTI_PASS_DISABLED;
  NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
  h.idrPeriod = 250;
  h.outputAUD = 1;
  h.repeatSPSPPS = 0;
  h.enableIntraRefresh = 1;
  h.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
  h.adaptiveTransformMode = NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE;
  h.maxNumRefFrames = 3;
  h.sliceMode = 3;
  h.sliceModeData = 1;
  h.chromaFormatIDC = 1;
  h.h264VUIParameters.videoFullRangeFlag = 1;
  // Lets a test compare the preset handed out with the configuration the client sends back.
  record.preset = c;
  return NV_ENC_SUCCESS;
}

// The null test must come before the config's version is read. A missing config is refused without
// adding to badVersions.
bool checkInit(const NV_ENC_INITIALIZE_PARAMS* p) {
  return version(p->version, NV_ENC_INITIALIZE_PARAMS_VER, "NV_ENC_INITIALIZE_PARAMS") && p->encodeConfig &&
         version(p->encodeConfig->version, NV_ENC_CONFIG_VER, "NV_ENC_CONFIG");
}

// Copies the settings and the config they point to, since the caller's config need not outlive the
// call. The session's pointer is redirected to its own copy and the record's is cleared, so
// neither refers to caller memory.
void keep(Session* s, const NV_ENC_INITIALIZE_PARAMS& p) {
  s->init = p;
  s->config = *p.encodeConfig;
  s->init.encodeConfig = &s->config;
  record.init = p;
  record.init.encodeConfig = nullptr;
  record.config = *p.encodeConfig;
}

NVENCSTATUS NVENCAPI initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
  SESSION("nvEncInitializeEncoder");
  if (!checkInit(p)) return NV_ENC_ERR_INVALID_VERSION;
  // Tested before keep(), so a repeated initialise leaves the running settings untouched.
  if (s->initialised) return NV_ENC_ERR_INVALID_CALL;
  if (p->encodeWidth < 16 || p->encodeHeight < 16 || p->enableEncodeAsync) return NV_ENC_ERR_INVALID_PARAM;
  keep(s, *p);
  if (!startEncoder(s)) return NV_ENC_ERR_GENERIC;
  // Set after the encoder has started; a failed start leaves the session uninitialised, and
  // buffers cannot be created on it.
  s->initialised = true;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI reconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* p) {
  SESSION("nvEncReconfigureEncoder");
  if (!version(p->version, NV_ENC_RECONFIGURE_PARAMS_VER, "NV_ENC_RECONFIGURE_PARAMS") ||
      !checkInit(&p->reInitEncodeParams)) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (!s->initialised) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  record.reconfigures++;
  record.reconfigure = *p;
  // The copied pointer refers to the caller's config, which may be gone when the record is read.
  record.reconfigure.reInitEncodeParams.encodeConfig = nullptr;
  keep(s, p->reInitEncodeParams);
  // Applied to the running encoder, which is not restarted: the stream and the frame counter
  // continue. keep() must come first because the new values are read from the session.
  SBitrateInfo info{SPATIAL_LAYER_ALL, int(s->config.rcParams.averageBitRate)};
  s->enc->SetOption(ENCODER_OPTION_BITRATE, &info);
  float fps = float(s->init.frameRateNum);
  s->enc->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI createInput(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* p) {
  SESSION("nvEncCreateInputBuffer");
  if (!version(p->version, NV_ENC_CREATE_INPUT_BUFFER_VER, "NV_ENC_CREATE_INPUT_BUFFER")) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (!s->initialised) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  if (p->bufferFmt != NV_ENC_BUFFER_FORMAT_ARGB || p->width != s->init.encodeWidth ||
      p->height != s->init.encodeHeight) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  auto* in = new Input();
  in->s = s;
  // A scripted pitch adds row padding. A 64-pixel row takes 256 bytes, so a pitch of 320 leaves 64
  // unused, and a client that assumes width * 4 writes its rows to the wrong place.
  in->pitch = script.pitch ? script.pitch : p->width * 4;
  in->mem = static_cast<uint8_t*>(malloc(size_t(in->pitch) * p->height));
  s->inputs.insert(in);
  record.inputsCreated++;
  p->inputBuffer = in;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyInput(void* encoder, NV_ENC_INPUT_PTR buffer) {
  SESSION("nvEncDestroyInputBuffer");
  auto* in = static_cast<Input*>(buffer);
  // erase finds nothing for an unknown or already destroyed buffer, so a second destroy returns an
  // error before `in` is dereferenced.
  if (!s->inputs.erase(in)) return NV_ENC_ERR_INVALID_PARAM;
  // Noted as misuse, yet the buffer is still freed.
  if (in->locked) note("nvEncDestroyInputBuffer of a locked buffer");
  free(in->mem);
  delete in;
  record.inputsDestroyed++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI createBitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
  SESSION("nvEncCreateBitstreamBuffer");
  if (!version(p->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER, "NV_ENC_CREATE_BITSTREAM_BUFFER")) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (!s->initialised) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  auto* b = new Bitstream();
  b->s = s;
  s->bitstreams.insert(b);
  record.bitstreamsCreated++;
  p->bitstreamBuffer = b;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  SESSION("nvEncDestroyBitstreamBuffer");
  auto* b = static_cast<Bitstream*>(buffer);
  // As with inputs, membership is settled before the handle is dereferenced.
  if (!s->bitstreams.erase(b)) return NV_ENC_ERR_INVALID_PARAM;
  if (b->locked) note("nvEncDestroyBitstreamBuffer of a locked buffer");
  delete b;
  record.bitstreamsDestroyed++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lockInput(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* p) {
  SESSION("nvEncLockInputBuffer");
  if (!version(p->version, NV_ENC_LOCK_INPUT_BUFFER_VER, "NV_ENC_LOCK_INPUT_BUFFER")) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  auto* in = static_cast<Input*>(p->inputBuffer);
  if (!s->inputs.count(in)) return NV_ENC_ERR_INVALID_PARAM;
  if (in->locked) return NV_ENC_ERR_LOCK_BUSY;
  in->locked = true;
  record.inputLocks++;
  p->bufferDataPtr = in->mem;
  // The client must step rows by this value and repeat it as inputPitch when encoding.
  p->pitch = in->pitch;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlockInput(void* encoder, NV_ENC_INPUT_PTR buffer) {
  SESSION("nvEncUnlockInputBuffer");
  auto* in = static_cast<Input*>(buffer);
  // The membership test has to stay first: it keeps an unknown pointer from being read for its
  // locked flag.
  if (!s->inputs.count(in) || !in->locked) return NV_ENC_ERR_INVALID_PARAM;
  in->locked = false;
  record.inputUnlocks++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI encode(void* encoder, NV_ENC_PIC_PARAMS* p) {
  SESSION("nvEncEncodePicture");
  if (!version(p->version, NV_ENC_PIC_PARAMS_VER, "NV_ENC_PIC_PARAMS")) return NV_ENC_ERR_INVALID_VERSION;
  auto* in = static_cast<Input*>(p->inputBuffer);
  auto* out = static_cast<Bitstream*>(p->outputBitstream);
  if (!s->inputs.count(in) || !s->bitstreams.count(out)) return NV_ENC_ERR_INVALID_PARAM;
  // The client must unlock the input before encoding it.
  if (in->locked) return NV_ENC_ERR_INVALID_CALL;
  // The one output buffer is still lent out.
  if (out->locked) return NV_ENC_ERR_LOCK_BUSY;
  // The picture has to repeat the session's size and the pitch given by the lock.
  if (p->inputWidth != s->init.encodeWidth || p->inputHeight != s->init.encodeHeight ||
      p->inputPitch != in->pitch || p->bufferFmt != NV_ENC_BUFFER_FORMAT_ARGB ||
      p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  record.picture = *p;
  // Copies whole rows, padding included, so at pitch 320 and height 64 it holds 20480 bytes.
  record.input.assign(in->mem, in->mem + size_t(in->pitch) * s->init.encodeHeight);
  record.encodes++;
  if (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) record.forcedIDRs++;
  // Scripted bytes bypass OpenH264. The IDR flag then follows the request, so an unforced first
  // picture is reported as P here.
  if (!script.synthetic.empty()) {
    out->bytes = script.synthetic;
    out->idr = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    return NV_ENC_SUCCESS;
  }
  if (!encodePicture(s, in, out, (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0)) return NV_ENC_ERR_GENERIC;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
  SESSION("nvEncLockBitstream");
  if (!version(p->version, NV_ENC_LOCK_BITSTREAM_VER, "NV_ENC_LOCK_BITSTREAM")) return NV_ENC_ERR_INVALID_VERSION;
  auto* b = static_cast<Bitstream*>(p->outputBitstream);
  if (!s->bitstreams.count(b)) return NV_ENC_ERR_INVALID_PARAM;
  if (b->locked) return NV_ENC_ERR_LOCK_BUSY;
  b->locked = true;
  record.bitstreamLocks++;
  // Lends the vector's own storage. It stays valid until the unlock because encode refuses a
  // locked output before changing its bytes.
  p->bitstreamBufferPtr = b->bytes.data();
  p->bitstreamSizeInBytes = uint32_t(b->bytes.size());
  p->pictureType = b->idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  SESSION("nvEncUnlockBitstream");
  auto* b = static_cast<Bitstream*>(buffer);
  if (!s->bitstreams.count(b) || !b->locked) return NV_ENC_ERR_INVALID_PARAM;
  b->locked = false;
  record.bitstreamUnlocks++;
  return NV_ENC_SUCCESS;
}

// Does not use SESSION, so a failure scripted for this name has no effect and a live session is
// always released.
NVENCSTATUS NVENCAPI destroyEncoder(void* encoder) {
  Lock lock(mu);
  Session* s = session(encoder, "nvEncDestroyEncoder");
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  // Buffers left alive are freed here but stay counted as not destroyed.
  for (Input* in : s->inputs) {
    free(in->mem);
    delete in;
  }
  for (Bitstream* b : s->bitstreams) delete b;
  freeEncoder(s);
  // Later calls with this handle are now refused and noted as misuse.
  sessions.erase(s);
  delete s;
  record.sessionsDestroyed++;
  return NV_ENC_SUCCESS;
}

const char* NVENCAPI lastError(void* encoder) {
  Lock lock(mu);
  // Copied so the returned pointer survives the unlock and later script changes; the next call may
  // invalidate it.
  lastErrorText = script.lastError;
  return lastErrorText.c_str();
}

}  // namespace

// Hands out the script without locking, so set it while no other thread is calling the driver.
Script& Get() { return script; }

Record Recorded() {
  Lock lock(mu);
  return record;
}

// Leaves the session table alone and empties the stack of the calling thread only, so destroy
// sessions and unwind other threads first.
void Reset() {
  Lock lock(mu);
  script = Script();
  record = Record();
  primaryRefs = 0;
  stack.clear();
}

// Needs no lock because the stack belongs to the calling thread.
int ThreadDepth() { return int(stack.size()); }

// Collects each failed check in one string, so `why` lists them all and an empty string means
// success.
bool Balanced(std::string* why) {
  Lock lock(mu);
  std::string out;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) out += what + "; ";
  };
  const Record& r = record;
  check(r.retains == r.releases, "retains " + std::to_string(r.retains) + " releases " + std::to_string(r.releases));
  check(r.pushes == r.pops && r.popUnderflows == 0,
        "pushes " + std::to_string(r.pushes) + " pops " + std::to_string(r.pops));
  // Sees this thread's stack alone; the push and pop totals above cover every thread.
  check(stack.empty(), "this thread's context stack holds " + std::to_string(stack.size()));
  check(r.inputLocks == r.inputUnlocks, "input locks unbalanced");
  check(r.bitstreamLocks == r.bitstreamUnlocks, "bitstream locks unbalanced");
  check(r.sessionsOpened == r.sessionsDestroyed, "sessions left open");
  check(r.inputsCreated == r.inputsDestroyed, "input buffers left");
  check(r.bitstreamsCreated == r.bitstreamsDestroyed, "bitstream buffers left");
  for (const std::string& m : r.misuse) check(false, "misuse: " + m);
  for (const std::string& v : r.badVersions) check(false, "bad version: " + v);
  if (why) *why = out;
  return out.empty();
}

CUresult cuInit(unsigned int flags) {
  Lock lock(mu);
  return flags == 0 ? script.init : CUresult(1);
}

CUresult cuDeviceGetCount(int* count) {
  Lock lock(mu);
  *count = script.deviceCount;
  return script.deviceCountResult;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  Lock lock(mu);
  if (script.deviceGet != CUDA_SUCCESS) return script.deviceGet;
  // With deviceCount 1, ordinal 0 is the sole valid one.
  if (ordinal < 0 || ordinal >= script.deviceCount) return CUresult(101);  // invalid device
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
  Lock lock(mu);
  if (script.retain != CUDA_SUCCESS) return script.retain;
  // Device 0 alone has a primary context here, whatever deviceCount says.
  if (dev != 0) return CUresult(101);
  primaryRefs++;
  record.retains++;
  *ctx = kPrimary;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice dev) {
  Lock lock(mu);
  if (dev != 0 || primaryRefs < 1) return CUresult(201);  // invalid context
  primaryRefs--;
  record.releases++;
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent(CUcontext ctx) {
  Lock lock(mu);
  // The context can be pushed only while at least one retain is outstanding.
  if (ctx != kPrimary || primaryRefs < 1) return CUresult(201);
  stack.push_back(ctx);
  record.pushes++;
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent(CUcontext* ctx) {
  Lock lock(mu);
  if (stack.empty()) {
    // Counted apart from pops: push, pop, pop gives one push and one pop, which would otherwise
    // look balanced.
    record.popUnderflows++;
    return CUresult(201);
  }
  // A null ctx is allowed and just discards the popped handle.
  if (ctx) *ctx = stack.back();
  stack.pop_back();
  record.pops++;
  return CUDA_SUCCESS;
}

NVENCSTATUS createInstance(NV_ENCODE_API_FUNCTION_LIST* f) {
  Lock lock(mu);
  if (!f) return NV_ENC_ERR_INVALID_PTR;
  if (!version(f->version, NV_ENCODE_API_FUNCTION_LIST_VER, "NV_ENCODE_API_FUNCTION_LIST")) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  // A scripted failure leaves the caller's table unfilled.
  if (script.createInstance != NV_ENC_SUCCESS) return script.createInstance;
  f->nvEncOpenEncodeSessionEx = openSession;
  f->nvEncGetEncodeGUIDs = getGUIDs;
  f->nvEncGetInputFormats = getFormats;
  f->nvEncGetEncodeProfileGUIDs = getProfiles;
  f->nvEncGetEncodeCaps = getCaps;
  f->nvEncGetEncodePresetConfigEx = getPreset;
  f->nvEncInitializeEncoder = initialize;
  f->nvEncReconfigureEncoder = reconfigure;
  f->nvEncCreateInputBuffer = createInput;
  f->nvEncDestroyInputBuffer = destroyInput;
  f->nvEncCreateBitstreamBuffer = createBitstream;
  f->nvEncDestroyBitstreamBuffer = destroyBitstream;
  f->nvEncLockInputBuffer = lockInput;
  f->nvEncUnlockInputBuffer = unlockInput;
  f->nvEncEncodePicture = encode;
  f->nvEncLockBitstream = lockBitstream;
  f->nvEncUnlockBitstream = unlockBitstream;
  f->nvEncDestroyEncoder = destroyEncoder;
  f->nvEncGetLastErrorString = lastError;
  // Simulates a driver whose table lacks an entry; this is the one name leaveOut acts on.
  if (script.leaveOut == "nvEncEncodePicture") f->nvEncEncodePicture = nullptr;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS maxSupportedVersion(uint32_t* version) {
  Lock lock(mu);
  // On a scripted failure the caller's value is left as it was.
  if (script.maxVersionStatus != NV_ENC_SUCCESS) return script.maxVersionStatus;
  *version = script.maxVersion;
  return NV_ENC_SUCCESS;
}

}  // namespace fakenv
