/*
 * Encodes pictures to H.264 through Media Foundation transforms, loaded from mfplat.dll at run
 * time so that a system without it gets a reason text instead of a failed start. A thread calls
 * mfenc_thread_init first; mfenc_probe then picks a transform by a real test encode and stores its
 * CLSID in gChoice, which mfenc_open needs. Each mfenc_encode call converts one picture to NV12,
 * feeds it in and gathers the output bytes and access units in buffers owned by the encoder.
 * Synchronous transforms are drained in a loop, while asynchronous ones are driven by events that
 * a callback hands over through a Win32 event. mfenc_close must handle an event request that is
 * still pending before the record can be freed.
 */
#include "internal/encode/mfenc.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/encode/mfenc_internal.h"
#include "internal/encode/native_reason.h"

using namespace platform::mf;

namespace {

using encode::setReason;
// Reason buffers are declared with MFENC_REASON_SIZE but reach setReason as bare pointers, so the
// two sizes have to agree.
static_assert(MFENC_REASON_SIZE == encode::kNativeReasonSize);

// "step: 0x%08lx" and the system's message for the HRESULT, if any.
void hresultText(char* reason, const char* step, HRESULT h) {
  char msg[256];
  if (FormatMessageA(h, msg, sizeof msg) > 0) {
    // System messages end in a line break; cutting at the first one keeps the reason on one line.
    msg[strcspn(msg, "\r\n")] = 0;
  } else {
    msg[0] = 0;
  }
  // The cast through uint32_t keeps a negative HRESULT at eight hex digits, as in 0x80004005 for
  // E_FAIL. With no message text the separating space is left out too.
  setReason(reason, "%s: 0x%08lx%s%s", step, static_cast<unsigned long>(uint32_t(h)),
            msg[0] ? " " : "", msg);
}

// The process-wide load state.
struct Loaded {
  MFStartupFn startup = nullptr;
  MFShutdownFn shutdown = nullptr;
  MFTEnumExFn enumEx = nullptr;
  MFCreateMediaTypeFn createMediaType = nullptr;
  MFCreateSampleFn createSample = nullptr;
  MFCreateMemoryBufferFn createMemoryBuffer = nullptr;
  // Empty means the load succeeded; mfenc_thread_init tests the first character.
  char error[MFENC_REASON_SIZE] = "";
};
Loaded gLib;
std::once_flag gLoadOnce;

// Runs once under gLoadOnce, so a failure stays in gLib.error for the life of the process and is
// not retried. The library handle is never freed, because the pointers in gLib stay in use.
void mfenc_load() {
  // The flag limits the search to the system directory, so an mfplat.dll beside the program or on
  // the path is not picked up.
  HMODULE lib = LoadLibraryExA("mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    setReason(gLib.error,
              "Media Foundation is not installed (on Windows N editions, install the Media Feature "
              "Pack)");
    return;
  }
  struct Entry {
    const char* name;
    FARPROC* slot;
  };
  // Each slot points straight into gLib, so the loop fills the typed function pointers without a
  // separate copy step.
  const Entry entries[] = {
      {"MFStartup", reinterpret_cast<FARPROC*>(&gLib.startup)},
      {"MFShutdown", reinterpret_cast<FARPROC*>(&gLib.shutdown)},
      {"MFTEnumEx", reinterpret_cast<FARPROC*>(&gLib.enumEx)},
      {"MFCreateMediaType", reinterpret_cast<FARPROC*>(&gLib.createMediaType)},
      {"MFCreateSample", reinterpret_cast<FARPROC*>(&gLib.createSample)},
      {"MFCreateMemoryBuffer", reinterpret_cast<FARPROC*>(&gLib.createMemoryBuffer)},
  };
  for (const Entry& e : entries) {
    *e.slot = GetProcAddress(lib, e.name);
    if (!*e.slot) {
      setReason(gLib.error, "mfplat.dll is missing %s", e.name);
      return;
    }
  }
}

// The transform that passed the last probe of its kind. It is kept by CLSID, not as an activation
// object, so mfenc_open enumerates again and looks for the same CLSID.
struct mfenc_choice {
  int32_t usable = 0;
  CLSID clsid{};
  char name[MFENC_NAME_SIZE] = "";
};
// Written by mfenc_probe and read by mfenc_open without a lock, so a probe has to finish before
// another thread opens that kind.
mfenc_choice gChoice[2];  // index 0 hardware, 1 software

const char* kindName(int32_t software) { return software ? "software" : "hardware"; }

struct LevelRow {
  int32_t level, width, height;
};
// Ordered from the highest level down, because the probe stops at the first row that opens.
constexpr LevelRow kLevelTable[] = {{52, 3840, 2400}, {51, 3840, 2400}, {42, 1920, 1080}, {40, 1920, 1080}};

// The activation objects of one enumeration, released and freed at the end.
struct Enumeration {
  IMFActivate** items = nullptr;
  UINT32 count = 0;
  // Also correct after a failed or empty enumeration: the loop does not run and CoTaskMemFree
  // accepts null.
  ~Enumeration() {
    for (UINT32 i = 0; i < count; ++i) items[i]->Release();
    CoTaskMemFree(items);
  }
};

// Asks for NV12 in and H.264 out. Software means synchronous transforms only, so the event-driven
// path is met with hardware ones.
HRESULT enumerate(int32_t software, Enumeration* out) {
  const MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO outType{MFMediaType_Video, MFVideoFormat_H264};
  const UINT32 flags = (software ? MFT_ENUM_FLAG_SYNCMFT : MFT_ENUM_FLAG_HARDWARE) |
                       MFT_ENUM_FLAG_SORTANDFILTER;
  return gLib.enumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &in, &outType, &out->items, &out->count);
}

// Without an ICodecAPI this returns E_NOINTERFACE. Callers that discard the result treat the
// setting as a wish; those that check it, such as the forced keyframe, fail on such a transform.
HRESULT setVariant(ICodecAPI* api, const GUID& key, uint16_t vt, UINT64 value) {
  if (!api) return E_NOINTERFACE;
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  // The union member must match vt: callers pass VT_BOOL, VT_UI4 or, for the QP, VT_UI8, which
  // takes the last branch.
  if (vt == VT_BOOL) v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  else if (vt == VT_UI4) v.ulVal = UINT32(value);
  else v.ullVal = value;
  return api->SetValue(&key, &v);
}

}  // namespace

// The event callback of each encoder. Counted: the event generator releases
// it after Invoke has signalled the record, which may be freed by then.
class mfenc_event_callback final : public IMFAsyncCallback {
 public:
  explicit mfenc_event_callback(mfenc_encoder* e) : e_(e) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMFAsyncCallback) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied to a local first, since refs_ is gone once the object has deleted
    // itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult* result) override;

 private:
  mfenc_encoder* const e_;  // touched before the signal only
  // The initial reference belongs to the encoder and is dropped in releaseAll.
  std::atomic<ULONG> refs_{1};
};

struct mfenc_encoder {
  mfenc_encoder() : callback(new (std::nothrow) mfenc_event_callback(this)) {}
  IMFActivate* activate = nullptr;
  IMFTransform* transform = nullptr;
  ICodecAPI* codec = nullptr;
  // Set once the transform has been unlocked for asynchronous use; generator and event are made
  // only in that case.
  int32_t async = 0;
  mfenc_event_callback* callback;  // one reference; null when out of memory
  IMFMediaEventGenerator* generator = nullptr;
  // Auto-reset: a successful wait consumes the signal, so one signal pairs with one BeginGetEvent.
  HANDLE event = nullptr;
  IMFMediaEvent* arrived = nullptr;  // written by the callback before the signal
  HRESULT arrivalResult = S_OK;
  // Set from BeginGetEvent until its signal has been waited for. It stays set after a timeout,
  // which tells mfenc_close that the callback may still run.
  int32_t requestPending = 0;
  // Need-input events received but not yet spent on a ProcessInput. Feeding an asynchronous
  // transform without one is an error.
  int32_t inputRequests = 0;
  int32_t providesSamples = 0;
  int32_t outputSampleSize = 0;
  int32_t width = 0, height = 0, framerate = 0;
  // The QP last accepted by the codec; 0 until one has been set.
  int32_t currentQP = 0;
  // Input samples built so far, from which the timestamps are computed.
  int64_t frames = 0;
  // Set by event failures and by a refused asynchronous ProcessInput. It is never cleared, so
  // later encode calls are turned away at once.
  int32_t failed = 0;
  uint8_t* out = nullptr;
  uint64_t outLen = 0, outCap = 0;
  // Of the current call: its access units, and its successful ProcessOutput
  // calls (a unit needs one, so the units never outgrow the array).
  mfenc_unit units[MFENC_MAX_UNITS] = {};
  int32_t unitCount = 0;
  int32_t outputs = 0;
  uint8_t* header = nullptr;
  uint64_t headerLen = 0;
  mfencBandThreads* bands = nullptr;  // made at the first frame
  // Separate from the pointer so that mfencBandThreadsNew is called once per encoder, whatever it
  // returned.
  int32_t bandsMade = 0;
};

// Runs on a Media Foundation thread. The event and result must be stored before SetEvent, because
// the waiting thread reads them right after the signal and may free the record; nothing after
// SetEvent may touch e_.
HRESULT mfenc_event_callback::Invoke(IMFAsyncResult* result) {
  IMFMediaEvent* ev = nullptr;
  const HRESULT h = e_->generator->EndGetEvent(result, &ev);
  e_->arrived = ev;
  e_->arrivalResult = h;
  SetEvent(e_->event);
  return S_OK;
}

namespace {

// Handles a partly opened encoder, as each member is tested before use. No event request may be
// pending here, since the callback would then write into freed memory and signal a closed handle.
void releaseAll(mfenc_encoder* e) {
  if (e->codec) e->codec->Release();
  if (e->generator) e->generator->Release();
  if (e->transform) e->transform->Release();
  if (e->activate) {
    // ActivateObject keeps the created transform inside the activation object, so dropping our own
    // reference is not enough to end it.
    e->activate->ShutdownObject();
    e->activate->Release();
  }
  if (e->event) CloseHandle(e->event);
  mfencBandThreadsFree(e->bands);
  if (e->callback) e->callback->Release();
  free(e->out);
  free(e->header);
  delete e;
}

// Builds the H.264 output type or the NV12 input type from one configuration, so both sides agree
// on size, rate and colour. The caller owns *out, which is written only on success.
HRESULT videoType(const mfenc_config& cfg, bool h264, UINT32 profile, IMFMediaType** out) {
  IMFMediaType* t = nullptr;
  if (HRESULT h = gLib.createMediaType(&t); FAILED(h)) return h;
  // Width goes in the high half and height in the low half: 640x360 becomes 640 << 32 | 360. The
  // frame rate below is packed the same way, as numerator over 1.
  const UINT64 size = UINT64(uint32_t(cfg.width)) << 32 | uint32_t(cfg.height);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, h264 ? MFVideoFormat_H264 : MFVideoFormat_NV12);
  t->SetUINT64(MF_MT_FRAME_SIZE, size);
  t->SetUINT64(MF_MT_FRAME_RATE, UINT64(uint32_t(cfg.framerate)) << 32 | 1);
  t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, UINT64(1) << 32 | 1);
  t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
  t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
  t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_sRGB);
  if (h264) {
    t->SetUINT32(MF_MT_AVG_BITRATE, UINT32(cfg.bitrate));
    t->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
    // Level 0 leaves the choice to the transform.
    if (cfg.level != 0) t->SetUINT32(MF_MT_MPEG2_LEVEL, UINT32(cfg.level));
  } else {
    t->SetUINT32(MF_MT_DEFAULT_STRIDE, UINT32(cfg.width));
    t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    // NV12 has a full-size luma plane and a half-size chroma plane: 640x360 gives 230400 + 115200
    // = 345600 bytes.
    t->SetUINT32(MF_MT_SAMPLE_SIZE, UINT32(uint64_t(cfg.width) * uint64_t(cfg.height) * 3 / 2));
  }
  *out = t;
  return S_OK;
}

HRESULT setOutputType(mfenc_encoder* e, const mfenc_config& cfg, UINT32 profile) {
  ComPtr<IMFMediaType> t;
  if (HRESULT h = videoType(cfg, true, profile, t.put()); FAILED(h)) return h;
  return e->transform->SetOutputType(0, t.get(), 0);
}

// Decides who allocates output samples. It is read at opening and again after a stream change, as
// both answers may differ for the new type. On failure mfenc_drain allocates, using its fallback
// size.
void readStreamInfo(mfenc_encoder* e) {
  MFT_OUTPUT_STREAM_INFO info{};
  if (SUCCEEDED(e->transform->GetOutputStreamInfo(0, &info))) {
    e->providesSamples =
        (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    e->outputSampleSize = int32_t(std::min<DWORD>(info.cbSize, INT32_MAX));
  } else {
    e->providesSamples = 0;
    e->outputSampleSize = 0;
  }
}

// Usable only where e and reason are in scope and e is a complete record: it fills the reason,
// releases everything and returns null from the enclosing function.
#define FATAL(step, hr_expr)              \
  do {                                    \
    const HRESULT h_ = (hr_expr);         \
    if (FAILED(h_)) {                     \
      hresultText(reason, step, h_);      \
      releaseAll(e);                      \
      return nullptr;                     \
    }                                     \
  } while (0)

// The step whose failure means the transform refused the output type asked for.
constexpr char kOutputTypeStep[] = "SetOutputType";

// Brings a transform up to streaming or returns null with the failed step in reason. No event
// request is started here, so the failure paths can release at once. The encoder takes its own
// reference on activate, and the caller keeps its own.
mfenc_encoder* mfenc_open_mft(IMFActivate* activate, const mfenc_config& cfg, char* reason) {
  auto* e = new (std::nothrow) mfenc_encoder;
  if (!e || !e->callback) {
    // Nothing has been acquired yet, so a plain delete is enough; it accepts null as well.
    delete e;
    setReason(reason, "out of memory");
    return nullptr;
  }
  e->width = cfg.width;
  e->height = cfg.height;
  e->framerate = cfg.framerate;
  activate->AddRef();
  e->activate = activate;
  FATAL("ActivateObject",
        activate->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&e->transform)));
  {
    ComPtr<IMFAttributes> attrs;
    if (SUCCEEDED(e->transform->GetAttributes(attrs.put())) && attrs) {
      UINT32 async = 0;
      if (SUCCEEDED(attrs->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async) {
        // An asynchronous transform refuses its other calls until this attribute is set, so it
        // comes before the types and messages.
        FATAL("MF_TRANSFORM_ASYNC_UNLOCK", attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1));
        e->async = 1;
      }
      (void)attrs->SetUINT32(MF_LOW_LATENCY, 1);
    }
  }
  if (e->async) {
    FATAL("asynchronous MFT has no event generator",
          e->transform->QueryInterface(IID_IMFMediaEventGenerator,
                                       reinterpret_cast<void**>(&e->generator)));
    e->event = CreateEventA(nullptr, 0, 0, nullptr);
    if (!e->event) FATAL("CreateEvent", HRESULT_FROM_WIN32(GetLastError()));
  }
  if (FAILED(e->transform->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&e->codec)))) {
    e->codec = nullptr;
  }
  (void)setVariant(e->codec, CODECAPI_AVLowLatencyMode, VT_BOOL, 1);
  // With QP control asked for, a transform that cannot do quality mode is rejected, since the
  // caller's QP values would not govern it. Constant bitrate is only requested, and a refusal is
  // ignored.
  if (cfg.qp_control) {
    FATAL("QP rate control", setVariant(e->codec, CODECAPI_AVEncCommonRateControlMode, VT_UI4,
                                        eAVEncCommonRateControlMode_Quality));
  } else {
    (void)setVariant(e->codec, CODECAPI_AVEncCommonRateControlMode, VT_UI4,
                     eAVEncCommonRateControlMode_CBR);
    (void)setVariant(e->codec, CODECAPI_AVEncCommonMeanBitRate, VT_UI4, UINT32(cfg.bitrate));
  }
  (void)setVariant(e->codec, CODECAPI_AVEncMPVDefaultBPictureCount, VT_UI4, 0);
  (void)setVariant(e->codec, CODECAPI_AVEncMPVGOPSize, VT_UI4, 0xFFFFFFFFu);
  if (cfg.profile == 1) (void)setVariant(e->codec, CODECAPI_AVEncH264CABACEnable, VT_BOOL, 1);

  // High is required as asked, while profile 0 tries Constrained Baseline and then plain Baseline,
  // reporting only the second refusal. The output type is set before the input type, as H.264
  // encoder transforms expect.
  if (cfg.profile == 1) {
    FATAL(kOutputTypeStep, setOutputType(e, cfg, eAVEncH264VProfile_High));
  } else if (FAILED(setOutputType(e, cfg, eAVEncH264VProfile_ConstrainedBase))) {
    FATAL(kOutputTypeStep, setOutputType(e, cfg, eAVEncH264VProfile_Base));
  }
  {
    ComPtr<IMFMediaType> in;
    FATAL("SetInputType (NV12)", videoType(cfg, false, 0, in.put()));
    FATAL("SetInputType (NV12)", e->transform->SetInputType(0, in.get(), 0));
  }
  readStreamInfo(e);
  {
    ComPtr<IMFMediaType> current;
    UINT32 size = 0;
    if (SUCCEEDED(e->transform->GetOutputCurrentType(0, current.put())) &&
        SUCCEEDED(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) && size > 0) {
      // The header is optional: if it is absent or memory runs out, headerLen stays 0 and
      // mfenc_sequence_header reports none.
      e->header = static_cast<uint8_t*>(malloc(size));
      UINT32 got = 0;
      if (e->header &&
          SUCCEEDED(current->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, e->header, size, &got))) {
        e->headerLen = got;
      }
    }
  }
  FATAL("start streaming", e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
  // An asynchronous transform starts sending need-input events after this message, so without it
  // the first encode would wait in vain.
  FATAL("start streaming", e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  return e;
}

#undef FATAL

// Grows to twice the need: with 0 bytes held, adding 10000 allocates 20000. A failed realloc
// leaves the old buffer owned by e->out. Growth may move the bytes, so callers keep offsets, not
// pointers, until the frame is complete.
bool appendOutput(mfenc_encoder* e, const uint8_t* data, uint64_t n, char* reason) {
  const uint64_t need = e->outLen + n;
  if (need > e->outCap) {
    const uint64_t cap = need * 2;
    auto* grown = static_cast<uint8_t*>(realloc(e->out, cap));
    if (!grown) {
      setReason(reason, "out of memory");
      return false;
    }
    e->out = grown;
    e->outCap = cap;
  }
  if (n) memcpy(e->out + e->outLen, data, n);
  e->outLen = need;
  return true;
}

// One ProcessOutput: 0 failure, 1 output taken (or none given), 2 needs input.
int mfenc_drain(mfenc_encoder* e, char* reason) {
  // A second pass happens only after a stream change; a second change in the same call is an
  // error, which keeps the loop finite.
  for (int changes = 0;; ++changes) {
    ComPtr<IMFSample> sample;
    if (!e->providesSamples) {
      // If the transform names no size, one raw NV12 picture is used as the size.
      const uint64_t size = e->outputSampleSize > 0
                                ? uint64_t(e->outputSampleSize)
                                : uint64_t(e->width) * uint64_t(e->height) * 3 / 2;
      ComPtr<IMFMediaBuffer> buf;
      if (HRESULT h = gLib.createMemoryBuffer(DWORD(size), buf.put()); FAILED(h)) {
        hresultText(reason, "output buffer", h);
        return 0;
      }
      if (HRESULT h = gLib.createSample(sample.put()); FAILED(h)) {
        hresultText(reason, "output sample", h);
        return 0;
      }
      if (HRESULT h = sample->AddBuffer(buf.get()); FAILED(h)) {
        hresultText(reason, "output sample", h);
        return 0;
      }
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.pSample = sample.get();
    DWORD status = 0;
    const HRESULT h = e->transform->ProcessOutput(0, 1, &out, &status);
    if (out.pEvents) out.pEvents->Release();
    // A transform that provides samples hands back one of its own.
    if (e->providesSamples && out.pSample) sample = ComPtr<IMFSample>::Attach(out.pSample);
    if (h == MF_E_TRANSFORM_STREAM_CHANGE) {
      if (changes >= 1) {
        setReason(reason, "ProcessOutput: output type keeps changing");
        return 0;
      }
      ComPtr<IMFMediaType> t;
      // The transform's first offered type is accepted as it stands, and the output is then asked
      // for again.
      HRESULT c = e->transform->GetOutputAvailableType(0, 0, t.put());
      if (SUCCEEDED(c)) c = e->transform->SetOutputType(0, t.get(), 0);
      if (FAILED(c)) {
        hresultText(reason, "output type change", c);
        return 0;
      }
      readStreamInfo(e);
      continue;
    }
    if (h == MF_E_TRANSFORM_NEED_MORE_INPUT) return 2;
    if (FAILED(h)) {
      hresultText(reason, "ProcessOutput", h);
      return 0;
    }
    // Empty outputs count too. Since a unit is recorded only after this test, unitCount is below
    // MFENC_MAX_UNITS whenever units is written.
    if (++e->outputs > MFENC_MAX_UNITS) {
      setReason(reason, "ProcessOutput: more than %d outputs for one frame", MFENC_MAX_UNITS);
      return 0;
    }
    if (!sample) return 1;
    ComPtr<IMFMediaBuffer> buf;
    if (HRESULT c = sample->ConvertToContiguousBuffer(buf.put()); FAILED(c) || !buf) {
      hresultText(reason, "ConvertToContiguousBuffer", FAILED(c) ? c : E_POINTER);
      return 0;
    }
    BYTE* data = nullptr;
    DWORD max = 0, len = 0;
    if (HRESULT c = buf->Lock(&data, &max, &len); FAILED(c)) {
      hresultText(reason, "output Lock", c);
      return 0;
    }
    // A buffer that claims more bytes than it holds is not read past its end.
    if (len > max || (len > 0 && !data)) {
      buf->Unlock();
      setReason(reason, "ProcessOutput: sample of %lu bytes in a buffer of %lu",
                static_cast<unsigned long>(len), static_cast<unsigned long>(max));
      return 0;
    }
    const uint64_t at = e->outLen;
    const bool ok = appendOutput(e, data, len, reason);
    buf->Unlock();
    if (!ok) return 0;
    // Units hold offsets into the buffer: outputs of 100 and 40 bytes give units at 0 and 100. An
    // empty output leaves no unit, and an unusable timestamp is stored as -1.
    if (len > 0) {
      LONGLONG time = -1;
      if (FAILED(sample->GetSampleTime(&time)) || time < 0) time = -1;
      e->units[e->unitCount++] = {int64_t(at), int64_t(len), time};
    }
    return 1;
  }
}

// Waits for the next event: 1 with its type in *type, 0 with the reason.
int mfenc_wait_event(mfenc_encoder* e, MediaEventType* type, char* reason) {
  // At most one request is outstanding, because arrived and arrivalResult have room for one event.
  if (!e->requestPending) {
    if (HRESULT h = e->generator->BeginGetEvent(e->callback, nullptr); FAILED(h)) {
      hresultText(reason, "BeginGetEvent", h);
      return 0;
    }
    e->requestPending = 1;
  }
  // On a timeout requestPending stays set, so mfenc_close knows it must wait for the callback.
  if (WaitForSingleObject(e->event, kEventWaitMs) != WAIT_OBJECT_0) {
    e->failed = 1;
    setReason(reason, "hardware encoder stopped responding");
    return 0;
  }
  IMFMediaEvent* ev = e->arrived;
  // Ownership of the event moves to this function; clearing the field keeps mfenc_close from
  // releasing it twice.
  e->arrived = nullptr;
  const HRESULT arrival = e->arrivalResult;
  e->requestPending = 0;
  // A request ended without an event is a failed one too, not an event to read.
  if (FAILED(arrival) || !ev) {
    if (ev) ev->Release();
    e->failed = 1;
    hresultText(reason, "EndGetEvent", FAILED(arrival) ? arrival : E_POINTER);
    return 0;
  }
  MediaEventType t = 0;
  HRESULT status = S_OK;
  ev->GetType(&t);
  ev->GetStatus(&status);
  ev->Release();
  // An event can carry a failed status whatever its type, so both are checked.
  if (FAILED(status) || t == MEError) {
    e->failed = 1;
    hresultText(reason, "hardware encoder error event", FAILED(status) ? status : E_FAIL);
    return 0;
  }
  *type = t;
  return 1;
}

// Handles one event of the asynchronous engine; 0 on failure.
int asyncStep(mfenc_encoder* e, char* reason) {
  MediaEventType t = 0;
  if (!mfenc_wait_event(e, &t, reason)) return 0;
  if (t == METransformNeedInput) {
    ++e->inputRequests;
  } else if (t == METransformHaveOutput) {
    if (mfenc_drain(e, reason) == 0) return 0;
  }
  return 1;
}

// Makes a timestamped NV12 sample from the caller's pixels. They are converted into a new buffer,
// so the transform does not hold on to pix. *out is written only on success.
HRESULT mfenc_input_sample(mfenc_encoder* e, const uint8_t* pix, int32_t stride,
                           IMFSample** out) {
  const DWORD size = DWORD(uint64_t(e->width) * uint64_t(e->height) * 3 / 2);
  ComPtr<IMFMediaBuffer> buf;
  if (HRESULT h = gLib.createMemoryBuffer(size, buf.put()); FAILED(h)) return h;
  BYTE* data = nullptr;
  DWORD max = 0;
  if (HRESULT h = buf->Lock(&data, &max, nullptr); FAILED(h)) return h;
  if (max < size) {
    buf->Unlock();
    return E_OUTOFMEMORY;
  }
  if (!e->bandsMade) {
    e->bands = mfencBandThreadsNew(e->width, e->height);
    e->bandsMade = 1;
  }
  mfencConvertNV12(pix, stride, e->width, e->height, data, e->bands);
  buf->Unlock();
  // A new buffer reports a length of 0 until this is set, so the picture would look empty.
  if (HRESULT h = buf->SetCurrentLength(size); FAILED(h)) return h;
  ComPtr<IMFSample> sample;
  if (HRESULT h = gLib.createSample(sample.put()); FAILED(h)) return h;
  if (HRESULT h = sample->AddBuffer(buf.get()); FAILED(h)) return h;
  // Times are in 100 ns units: at 30 frames per second d is 333333 and the fourth sample starts at
  // 999999. The frame rate must not be 0.
  const LONGLONG d = 10'000'000 / e->framerate;
  if (HRESULT h = sample->SetSampleTime(e->frames * d); FAILED(h)) return h;
  if (HRESULT h = sample->SetSampleDuration(d); FAILED(h)) return h;
  // Counted once the sample is complete. If a later step of the encode fails, the next timestamp
  // leaves a gap but does not repeat.
  ++e->frames;
  *out = sample.detach();
  return S_OK;
}

}  // namespace

extern "C" {

// Call on each thread that uses the encoder and pair each success with mfenc_thread_done on the
// same thread. A failure leaves nothing to undo.
int32_t mfenc_thread_init(char* reason) {
  std::call_once(gLoadOnce, mfenc_load);
  if (gLib.error[0]) {
    setReason(reason, "%s", gLib.error);
    return 0;
  }
  // A thread already set up as single-threaded makes this fail, and the caller gets that as the
  // reason.
  if (HRESULT h = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(h)) {
    hresultText(reason, "CoInitializeEx", h);
    return 0;
  }
  if (HRESULT h = gLib.startup(MF_VERSION, MFSTARTUP_LITE); FAILED(h)) {
    CoUninitialize();
    hresultText(reason, "MFStartup", h);
    return 0;
  }
  return 1;
}

void mfenc_thread_done(void) {
  // Undone in the reverse order of mfenc_thread_init.
  gLib.shutdown();
  CoUninitialize();
}

// Tries the transforms in enumeration order and keeps the first that encodes a test picture, then
// finds its highest level. The old choice is cleared first, so after a failed probe mfenc_open
// refuses this kind.
void mfenc_probe(int32_t software, mfenc_caps* caps) {
  *caps = {};
  gChoice[software ? 1 : 0] = {};
  Enumeration list;
  if (HRESULT h = enumerate(software, &list); FAILED(h)) {
    hresultText(caps->reason, "MFTEnumEx", h);
    return;
  }
  if (list.count == 0) {
    setReason(caps->reason, "no %s H.264 encoder is installed", kindName(software));
    return;
  }
  size_t used = 0;  // bytes of caps->reason in use
  for (UINT32 i = 0; i < list.count; ++i) {
    IMFActivate* a = list.items[i];
    char name[MFENC_NAME_SIZE] = "unnamed H.264 encoder";
    WCHAR* wide = nullptr;
    if (SUCCEEDED(a->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &wide, nullptr)) && wide) {
      if (WideCharToMultiByte(wide, name, sizeof name) == 0) name[0] = 0;
      CoTaskMemFree(wide);
      // A name that cannot be converted falls back to the default, so reasons do not start with an
      // empty name.
      if (!name[0]) snprintf(name, sizeof name, "unnamed H.264 encoder");
    }
    char failure[MFENC_REASON_SIZE] = "";
    // The test encode is in High. Only a transform that refuses the High
    // output type (it takes Constrained Baseline alone) is tried again, in
    // that profile; any other failure in High fails the transform, as the
    // choice by test encode asks, and the next one is tried.
    int32_t passed = 0, high = 0;
    for (int32_t profile : {1, 0}) {
      const mfenc_config test{640, 360, profile, 0, 1'000'000, 30, software};
      mfenc_encoder* e = mfenc_open_mft(a, test, failure);
      if (!e) {
        const size_t step = sizeof kOutputTypeStep - 1;
        // Matches the text hresultText writes, such as "SetOutputType: 0x...". The colon test
        // keeps out a longer step name that begins alike, so kOutputTypeStep and that format must
        // change together.
        if (profile == 1 && strncmp(failure, kOutputTypeStep, step) == 0 && failure[step] == ':') continue;
        break;
      }
      // Zeroed pixels at 4 bytes each, hence the stride of 640 * 4 = 2560 passed below.
      auto* black = static_cast<uint8_t*>(calloc(640 * 360, 4));
      if (!black) {
        setReason(failure, "out of memory");
        mfenc_close(e);
        break;
      }
      mfenc_output out;
      // A keyframe is forced, so a transform that cannot do that fails here and not in later use.
      // Software is tested at QP 30; 0 leaves the hardware QP alone.
      passed = mfenc_encode(e, black, 2560, 1, software ? 30 : 0, &out, failure);
      free(black);
      mfenc_close(e);
      if (passed) high = profile;
      break;  // a failed test encode is not tried again
    }
    if (passed) {
      caps->available = 1;
      caps->high_profile = high;
      snprintf(caps->name, sizeof caps->name, "%s", name);
      // Drops the reasons gathered from transforms that failed before this one.
      caps->reason[0] = 0;
      mfenc_choice& c = gChoice[software ? 1 : 0];
      a->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &c.clsid);
      snprintf(c.name, sizeof c.name, "%s", name);
      c.usable = 1;
      // The floor reported when no row of the table opens: level 31 at 1280x720.
      caps->max_level = 31;
      caps->max_width = 1280;
      caps->max_height = 720;
      for (const LevelRow& row : kLevelTable) {
        // A software encoder makes all its pictures when it opens: openh264
        // at 3840x2400 on four threads takes about 200 MB, which would stay
        // the agent's peak and set the allocator's thresholds for good. It
        // takes any size its level allows, so the level is asked at the test
        // picture's size; a hardware encoder may take a level but refuse its
        // sizes, and keeps its pictures on the GPU, so it is asked at them.
        const int32_t width = software ? 640 : row.width, height = software ? 360 : row.height;
        const mfenc_config cfg{width, height, high, row.level, 8'000'000, 30, software};
        char ignored[MFENC_REASON_SIZE];
        mfenc_encoder* e = mfenc_open_mft(a, cfg, ignored);
        if (!e) continue;
        mfenc_close(e);
        caps->max_level = row.level;
        caps->max_width = row.width;
        caps->max_height = row.height;
        break;
      }
      return;
    }
    if (used < MFENC_REASON_SIZE - 1) {
      const int n = snprintf(caps->reason + used, MFENC_REASON_SIZE - used, "%s%s: %s",
                             used ? "; " : "", name, failure);
      // snprintf returns the length it wanted, not what it wrote: with 40 bytes left and 60
      // needed, adding 60 would pass the end. The cap marks the text as full and later failures
      // are skipped.
      used = std::min<size_t>(used + size_t(std::max(n, 0)), MFENC_REASON_SIZE - 1);
    }
  }
}

mfenc_encoder* mfenc_open(int32_t software, const mfenc_config* cfg, char* reason) {
  const mfenc_choice& c = gChoice[software ? 1 : 0];
  if (!c.usable) {
    setReason(reason, "no usable %s H.264 encoder", kindName(software));
    return nullptr;
  }
  Enumeration list;
  if (HRESULT h = enumerate(software, &list); FAILED(h)) {
    hresultText(reason, "MFTEnumEx", h);
    return nullptr;
  }
  // Set in advance for the case that no CLSID matches; a matching transform that fails to open
  // overwrites it. After a success the text is left over and means nothing.
  setReason(reason, "%s is no longer installed", c.name);
  for (UINT32 i = 0; i < list.count; ++i) {
    GUID clsid{};
    if (FAILED(list.items[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) || clsid != c.clsid) {
      continue;
    }
    if (mfenc_encoder* e = mfenc_open_mft(list.items[i], *cfg, reason)) return e;
  }
  return nullptr;
}

// Takes one picture in and returns at least one non-empty output, or 0 with a reason. The returned
// data and units belong to the encoder and hold until the next encode or close. An output may stem
// from an earlier picture, so compare the unit times with input_time.
int32_t mfenc_encode(mfenc_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                     int32_t qp, mfenc_output* out, char* reason) {
  *out = {};
  out->input_time = -1;
  if (e->failed) {
    setReason(reason, "encoder failed earlier");
    return 0;
  }
  // A QP of 0 or less keeps the present one, and an unchanged value is not sent again. currentQP
  // changes only after the codec has accepted it.
  if (qp > 0 && qp != e->currentQP && e->codec) {
    if (HRESULT h = setVariant(e->codec, CODECAPI_AVEncVideoEncodeQP, VT_UI8, UINT64(qp)); FAILED(h)) {
      hresultText(reason, "set QP", h);
      return 0;
    }
    e->currentQP = qp;
  }
  ComPtr<IMFSample> sample;
  if (HRESULT h = mfenc_input_sample(e, pix, stride, sample.put()); FAILED(h)) {
    hresultText(reason, "input sample", h);
    return 0;
  }
  sample->GetSampleTime(&out->input_time);
  if (keyframe) {
    if (HRESULT h = setVariant(e->codec, CODECAPI_AVEncVideoForceKeyFrame, VT_UI4, 1); FAILED(h)) {
      hresultText(reason, "force keyframe", h);
      return 0;
    }
  }
  // Reset before any event is handled, since waiting for an input credit below can already drain
  // output that belongs in this call's result.
  e->outLen = 0;
  e->unitCount = 0;
  e->outputs = 0;
  if (!e->async) {
    if (HRESULT h = e->transform->ProcessInput(0, sample.get(), 0); FAILED(h)) {
      hresultText(reason, "ProcessInput", h);
      return 0;
    }
    // Drains until the transform asks for input, so a picture that comes out in several pieces is
    // collected whole.
    while (true) {
      const int r = mfenc_drain(e, reason);
      if (r == 0) return 0;
      if (r == 2) break;
    }
    if (e->outLen == 0) {
      setReason(reason, "encoder buffered the frame instead of emitting it");
      return 0;
    }
  } else {
    // Credits may be left from earlier calls, in which case no wait is needed.
    while (e->inputRequests == 0) {
      if (!asyncStep(e, reason)) return 0;
    }
    if (HRESULT h = e->transform->ProcessInput(0, sample.get(), 0); FAILED(h)) {
      e->failed = 1;
      hresultText(reason, "ProcessInput", h);
      return 0;
    }
    --e->inputRequests;
    // Taken after the input, so bytes drained while waiting for the credit do not end the wait:
    // with 300 bytes already held, the loop runs until there are more than 300.
    const uint64_t before = e->outLen;
    while (e->outLen == before) {
      if (!asyncStep(e, reason)) return 0;
    }
  }
  // Published last, because appendOutput may have moved the buffer during the drain.
  out->data = e->out;
  out->len = int64_t(e->outLen);
  out->units = e->units;
  out->count = e->unitCount;
  return 1;
}

// Returns 0 when the transform gave no header at opening. The bytes stay owned by the encoder and
// end with mfenc_close.
int32_t mfenc_sequence_header(mfenc_encoder* e, const uint8_t** data, int64_t* len) {
  *data = e->header;
  *len = int64_t(e->headerLen);
  return e->headerLen != 0;
}

int32_t mfenc_set_rates(mfenc_encoder* e, int32_t bitrate, int32_t framerate, char* reason) {
  // Timestamps keep advancing at the opening frame rate, so the rate is scaled to match. Opened at
  // 30, a wish for 2000000 bits at 15 frames per second becomes 30 * 2000000 / 15 = 4000000. The
  // framerate argument must not be 0.
  uint64_t mean = uint64_t(uint32_t(e->framerate)) * uint64_t(uint32_t(bitrate)) /
                  uint64_t(uint32_t(framerate));
  // The upper bound keeps the value within the 32 bits that setVariant stores for VT_UI4.
  mean = std::clamp<uint64_t>(mean, 1000, 0xFFFFFFFFu);
  if (HRESULT h = setVariant(e->codec, CODECAPI_AVEncCommonMeanBitRate, VT_UI4, mean); FAILED(h)) {
    hresultText(reason, "set bitrate", h);
    return 0;
  }
  return 1;
}

void mfenc_close(mfenc_encoder* e) {
  if (!e) return;
  if (e->requestPending) {
    ComPtr<IMFShutdown> s;
    // Shutting down the transform and its activation object is meant to end the pending request,
    // so that the callback runs and signals.
    if (SUCCEEDED(e->transform->QueryInterface(IID_IMFShutdown, s.putVoid()))) s->Shutdown();
    e->activate->ShutdownObject();
    if (WaitForSingleObject(e->event, kEventWaitMs) != WAIT_OBJECT_0) {
      return;  // the callback may still write into the record: it stays allocated
    }
    // An event that came in during shutdown has no other owner left.
    if (e->arrived) e->arrived->Release();
    e->arrived = nullptr;
  }
  releaseAll(e);
}

}  // extern "C"
