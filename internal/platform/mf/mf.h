// Our stand-in for the parts of Media Foundation, COM and Windows that the
// H.264 encoder layer uses, shaped as that layer expects: GUIDs, HRESULTs,
// reference-counted interfaces found through QueryInterface, the attribute
// store behind media types, samples and memory buffers, media events with an
// event generator whose callbacks run on a work-queue thread, the codec
// settings interface, and the enumeration of registered encoder transforms.
//
// The six Media Foundation entry points are reached as on Windows, through
// the loader:
//
//   HMODULE lib = platform::mf::LoadLibraryExA("mfplat.dll", nullptr,
//                                              LOAD_LIBRARY_SEARCH_SYSTEM32);
//   auto enumEx = reinterpret_cast<MFTEnumExFn>(GetProcAddress(lib, "MFTEnumEx"));
//
// The transforms a process sees are the system's (this platform's backing
// installs an openh264 software encoder) unless the fake replaces them.
// Nothing here throws; every failure is an HRESULT.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::mf {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using LONGLONG = int64_t;
using BYTE = uint8_t;
using ULONG_PTR = uintptr_t;
using WCHAR = char16_t;
using MediaEventType = DWORD;
using VARIANT_BOOL = int16_t;

constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr bool SUCCEEDED(HRESULT h) { return h >= 0; }
constexpr bool FAILED(HRESULT h) { return h < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
constexpr HRESULT E_POINTER = hr(0x80004003);
constexpr HRESULT E_FAIL = hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr(0x80070057);
constexpr HRESULT MF_E_BUFFERTOOSMALL = hr(0xC00D36B1);
constexpr HRESULT MF_E_NO_MORE_TYPES = hr(0xC00D36B9);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = hr(0xC00D36B4);
constexpr HRESULT MF_E_NOTACCEPTING = hr(0xC00D36B5);
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hr(0xC00D36E6);
constexpr HRESULT MF_E_MULTIPLE_BEGIN = hr(0xC00D36B7);
constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = hr(0xC00D3E80);
constexpr HRESULT MF_E_SHUTDOWN = hr(0xC00D3E85);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = hr(0xC00D6D60);
constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = hr(0xC00D6D61);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = hr(0xC00D6D72);
// HRESULT_FROM_WIN32 of an operating-system error code.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return e == 0 ? S_OK : hr((e & 0xFFFF) | 0x80070000u);
}

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
  friend auto operator<=>(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
constexpr GUID GUID_NULL{};

// GUIDs of this stand-in: the interface and attribute identities are ours,
// numbered within one private base; media subtypes follow the FourCC rule.
constexpr GUID ourGuid(uint16_t n) {
  return {0x7461766cu, 0x6d66, n, {0x8a, 0x11, 0x3c, 0x52, 0x00, 0x00, 0x00, 0x01}};
}
constexpr GUID fourccGuid(uint32_t fourcc) {
  return {fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// Interfaces.
inline constexpr IID IID_IUnknown = ourGuid(1);
inline constexpr IID IID_IMFAttributes = ourGuid(2);
inline constexpr IID IID_IMFMediaType = ourGuid(3);
inline constexpr IID IID_IMFMediaBuffer = ourGuid(4);
inline constexpr IID IID_IMFSample = ourGuid(5);
inline constexpr IID IID_IMFTransform = ourGuid(6);
inline constexpr IID IID_IMFActivate = ourGuid(7);
inline constexpr IID IID_IMFMediaEvent = ourGuid(8);
inline constexpr IID IID_IMFMediaEventGenerator = ourGuid(9);
inline constexpr IID IID_IMFAsyncCallback = ourGuid(10);
inline constexpr IID IID_IMFAsyncResult = ourGuid(11);
inline constexpr IID IID_IMFShutdown = ourGuid(12);
inline constexpr IID IID_ICodecAPI = ourGuid(13);

// Media types and categories.
inline constexpr GUID MFMediaType_Video = fourccGuid(0x73646976);  // 'vids'
inline constexpr GUID MFVideoFormat_NV12 = fourccGuid(0x3231564E);
inline constexpr GUID MFVideoFormat_H264 = fourccGuid(0x34363248);
inline constexpr GUID MFT_CATEGORY_VIDEO_ENCODER = ourGuid(0x100);

// Attributes.
inline constexpr GUID MF_MT_MAJOR_TYPE = ourGuid(0x200);
inline constexpr GUID MF_MT_SUBTYPE = ourGuid(0x201);
inline constexpr GUID MF_MT_FRAME_SIZE = ourGuid(0x202);
inline constexpr GUID MF_MT_FRAME_RATE = ourGuid(0x203);
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = ourGuid(0x204);
inline constexpr GUID MF_MT_INTERLACE_MODE = ourGuid(0x205);
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE = ourGuid(0x206);
inline constexpr GUID MF_MT_YUV_MATRIX = ourGuid(0x207);
inline constexpr GUID MF_MT_VIDEO_PRIMARIES = ourGuid(0x208);
inline constexpr GUID MF_MT_TRANSFER_FUNCTION = ourGuid(0x209);
inline constexpr GUID MF_MT_AVG_BITRATE = ourGuid(0x20A);
inline constexpr GUID MF_MT_MPEG2_PROFILE = ourGuid(0x20B);
inline constexpr GUID MF_MT_MPEG2_LEVEL = ourGuid(0x20C);
inline constexpr GUID MF_MT_DEFAULT_STRIDE = ourGuid(0x20D);
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES = ourGuid(0x20E);
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = ourGuid(0x20F);
inline constexpr GUID MF_MT_SAMPLE_SIZE = ourGuid(0x210);
inline constexpr GUID MF_MT_MPEG_SEQUENCE_HEADER = ourGuid(0x211);
inline constexpr GUID MF_TRANSFORM_ASYNC = ourGuid(0x220);
inline constexpr GUID MF_TRANSFORM_ASYNC_UNLOCK = ourGuid(0x221);
inline constexpr GUID MF_LOW_LATENCY = ourGuid(0x222);
inline constexpr GUID MFT_FRIENDLY_NAME_Attribute = ourGuid(0x223);
inline constexpr GUID MFT_TRANSFORM_CLSID_Attribute = ourGuid(0x224);
inline constexpr GUID MFSampleExtension_CleanPoint = ourGuid(0x225);

// Codec settings (ICodecAPI properties).
inline constexpr GUID CODECAPI_AVLowLatencyMode = ourGuid(0x300);
inline constexpr GUID CODECAPI_AVEncCommonRateControlMode = ourGuid(0x301);
inline constexpr GUID CODECAPI_AVEncCommonMeanBitRate = ourGuid(0x302);
inline constexpr GUID CODECAPI_AVEncMPVDefaultBPictureCount = ourGuid(0x303);
inline constexpr GUID CODECAPI_AVEncMPVGOPSize = ourGuid(0x304);
inline constexpr GUID CODECAPI_AVEncH264CABACEnable = ourGuid(0x305);
inline constexpr GUID CODECAPI_AVEncVideoEncodeQP = ourGuid(0x306);
inline constexpr GUID CODECAPI_AVEncVideoForceKeyFrame = ourGuid(0x307);

constexpr UINT32 eAVEncCommonRateControlMode_CBR = 0;
constexpr UINT32 eAVEncCommonRateControlMode_Quality = 3;
constexpr UINT32 eAVEncH264VProfile_Base = 66;
constexpr UINT32 eAVEncH264VProfile_High = 100;
constexpr UINT32 eAVEncH264VProfile_ConstrainedBase = 256;
constexpr UINT32 MFVideoInterlace_Progressive = 2;
constexpr UINT32 MFNominalRange_16_235 = 2;
constexpr UINT32 MFVideoTransferMatrix_BT601 = 2;
constexpr UINT32 MFVideoPrimaries_BT709 = 2;
constexpr UINT32 MFVideoTransFunc_sRGB = 7;

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_BOOL = 11;
constexpr uint16_t VT_UI4 = 19;
constexpr uint16_t VT_UI8 = 21;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  uint16_t vt = VT_EMPTY;
  union {
    VARIANT_BOOL boolVal;
    UINT32 ulVal;
    UINT64 ullVal = 0;
  };
};
void VariantInit(VARIANT* v);

// Events.
constexpr MediaEventType MEError = 1;
constexpr MediaEventType METransformNeedInput = 601;
constexpr MediaEventType METransformHaveOutput = 602;

// Transform messages, flags and records.
enum MFT_MESSAGE_TYPE : uint32_t {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};
constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
constexpr DWORD MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;
constexpr UINT32 MFT_ENUM_FLAG_SYNCMFT = 0x1;
constexpr UINT32 MFT_ENUM_FLAG_ASYNCMFT = 0x2;
constexpr UINT32 MFT_ENUM_FLAG_HARDWARE = 0x4;
constexpr UINT32 MFT_ENUM_FLAG_SORTANDFILTER = 0x40;
constexpr ULONG MF_VERSION = 0x20070;
constexpr DWORD MFSTARTUP_LITE = 1;
constexpr DWORD COINIT_MULTITHREADED = 0;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;

struct MFT_REGISTER_TYPE_INFO {
  GUID guidMajorType;
  GUID guidSubtype;
};
struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags = 0;
  DWORD cbSize = 0;
  DWORD cbAlignment = 0;
};

// COM's base: reference counted, interfaces found by IID. Pointers handed
// out by Get/Query/Create calls carry a reference of the caller's own.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// A typed key-value store. Strings are UTF-16; Get of a missing key gives
// MF_E_ATTRIBUTENOTFOUND, of another type MF_E_INVALIDTYPE's stand-in
// E_INVALIDARG.
class IMFAttributes : public IUnknown {
 public:
  virtual HRESULT GetUINT32(const GUID& key, UINT32* v) = 0;
  virtual HRESULT GetUINT64(const GUID& key, UINT64* v) = 0;
  virtual HRESULT GetGUID(const GUID& key, GUID* v) = 0;
  virtual HRESULT GetBlobSize(const GUID& key, UINT32* size) = 0;
  virtual HRESULT GetBlob(const GUID& key, BYTE* buf, UINT32 size, UINT32* written) = 0;
  // *v from CoTaskMemAlloc, NUL-terminated; *len without the NUL.
  virtual HRESULT GetAllocatedString(const GUID& key, WCHAR** v, UINT32* len) = 0;
  virtual HRESULT SetUINT32(const GUID& key, UINT32 v) = 0;
  virtual HRESULT SetUINT64(const GUID& key, UINT64 v) = 0;
  virtual HRESULT SetGUID(const GUID& key, const GUID& v) = 0;
  virtual HRESULT SetBlob(const GUID& key, const BYTE* buf, UINT32 size) = 0;
  virtual HRESULT SetString(const GUID& key, const WCHAR* v) = 0;
  virtual HRESULT DeleteItem(const GUID& key) = 0;
  virtual HRESULT GetCount(UINT32* n) = 0;
};

class IMFMediaType : public IMFAttributes {};

class IMFMediaBuffer : public IUnknown {
 public:
  // Lock may be taken again while locked (counted); each needs its Unlock.
  virtual HRESULT Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* n) = 0;
  // Above the maximum: E_INVALIDARG.
  virtual HRESULT SetCurrentLength(DWORD n) = 0;
  virtual HRESULT GetMaxLength(DWORD* n) = 0;
};

class IMFSample : public IMFAttributes {
 public:
  virtual HRESULT GetSampleTime(LONGLONG* t) = 0;
  virtual HRESULT SetSampleTime(LONGLONG t) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG* d) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG d) = 0;
  virtual HRESULT GetBufferCount(DWORD* n) = 0;
  virtual HRESULT GetBufferByIndex(DWORD i, IMFMediaBuffer** b) = 0;
  // One buffer holding every buffer's current bytes in order.
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** b) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* b) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT GetTotalLength(DWORD* n) = 0;
};

class IMFMediaEvent : public IMFAttributes {
 public:
  virtual HRESULT GetType(MediaEventType* t) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
};

class IMFAsyncResult : public IUnknown {
 public:
  virtual HRESULT GetState(IUnknown** state) = 0;
  virtual HRESULT GetStatus() = 0;
  virtual HRESULT SetStatus(HRESULT status) = 0;
  virtual IUnknown* GetStateNoAddRef() = 0;
};

class IMFAsyncCallback : public IUnknown {
 public:
  virtual HRESULT GetParameters(DWORD* flags, DWORD* queue) = 0;
  // Runs on a work-queue thread.
  virtual HRESULT Invoke(IMFAsyncResult* result) = 0;
};

class IMFMediaEventGenerator : public IUnknown {
 public:
  // One request at a time (a second: MF_E_MULTIPLE_BEGIN); the callback's
  // Invoke runs on the work-queue thread once an event is there, or with
  // MF_E_SHUTDOWN when the generator shuts down.
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(MediaEventType type, const GUID& extended, HRESULT status,
                             const VARIANT* value) = 0;
};

class IMFShutdown : public IUnknown {
 public:
  virtual HRESULT Shutdown() = 0;
};

class ICodecAPI : public IUnknown {
 public:
  virtual HRESULT IsSupported(const GUID* api) = 0;
  virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
};

struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID = 0;
  IMFSample* pSample = nullptr;
  DWORD dwStatus = 0;
  IUnknown* pEvents = nullptr;  // the caller releases a collection given back
};

class IMFTransform : public IUnknown {
 public:
  virtual HRESULT GetAttributes(IMFAttributes** attrs) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) = 0;
  virtual HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
  virtual HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) = 0;
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                DWORD* status) = 0;
};

class IMFActivate : public IMFAttributes {
 public:
  // The first call creates the object; later ones give the same one.
  virtual HRESULT ActivateObject(const IID& iid, void** out) = 0;
  // Shuts the created object down and drops the activation's reference.
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;
};

// Media Foundation's six entry points, as GetProcAddress gives them.
using MFStartupFn = HRESULT (*)(ULONG version, DWORD flags);
using MFShutdownFn = HRESULT (*)();
using MFTEnumExFn = HRESULT (*)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                                const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates,
                                UINT32* count);
using MFCreateMediaTypeFn = HRESULT (*)(IMFMediaType** type);
using MFCreateSampleFn = HRESULT (*)(IMFSample** sample);
using MFCreateMemoryBufferFn = HRESULT (*)(DWORD maxLength, IMFMediaBuffer** buffer);

// The loader. HMODULE is opaque; a library is never unloaded.
struct ModuleRecord;
using HMODULE = ModuleRecord*;
using FARPROC = void (*)();
// Null (GetLastError's code in *error when given) when the library is not
// installed or is asked for outside the system folder.
HMODULE LoadLibraryExA(const char* name, void* reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);

// COM.
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
void* CoTaskMemAlloc(size_t n);
void CoTaskMemFree(void* p);

// Windows: events (auto-reset only), threads, the processor count, messages,
// text.
using HANDLE = struct EventRecord*;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD INFINITE = 0xFFFFFFFF;
HANDLE CreateEventA(void* security, int manualReset, int initialState, const char* name);
int SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
int CloseHandle(HANDLE event);
DWORD GetLastError();
// Threads: the handle is signalled, and stays so, once `start` has returned;
// null (GetLastError's code set) when no thread can be started. CloseHandle
// of a thread waits for its end, so wait for it first.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* arg);
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* arg,
                    DWORD flags, DWORD* threadId);
struct SYSTEM_INFO {
  DWORD dwNumberOfProcessors = 1;
};
void GetSystemInfo(SYSTEM_INFO* info);
// The system's message for an HRESULT into buf (NUL-terminated, cut to fit);
// the count of characters, 0 when there is none.
DWORD FormatMessageA(HRESULT code, char* buf, DWORD size);
// UTF-16 (NUL-terminated) to UTF-8 into out; the bytes written including
// the NUL, 0 when out is too small.
int WideCharToMultiByte(const WCHAR* in, char* out, int outSize);

// Transform registration, as MFTRegisterLocal does for a process: the
// enumeration walks the registrations in order.
struct TransformRegistration {
  CLSID clsid;
  std::u16string friendlyName;  // empty: the activation carries no name
  bool hardware = false;
  bool async = false;
  std::function<IMFTransform*()> create;  // a new transform with one reference, or null
};
// The registrations the enumeration sees: this platform's by default.
std::vector<TransformRegistration> RegisteredTransforms();
// The platform's own transforms (defined by the backing).
std::vector<TransformRegistration> SystemTransforms();

// Reference helper: releases on destruction, like a smart COM pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Shares p: takes a reference of its own.
  explicit ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  // Takes over a reference the caller holds.
  static ComPtr Attach(T* p) { ComPtr c; c.p_ = p; return c; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() { reset(); return &p_; }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* detach() { T* p = p_; p_ = nullptr; return p; }
  void reset() { if (p_) p_->Release(); p_ = nullptr; }

 private:
  T* p_ = nullptr;
};

// Building blocks for objects of our own: a reference count and an attribute
// store, for the platform's objects and for the fakes.
class RefCount {
 public:
  ULONG add() { return ++n_; }
  // True when the count reached zero.
  bool release(ULONG* left) { *left = --n_; return *left == 0; }

 private:
  std::atomic<ULONG> n_{1};
};

// New objects, each with one reference.
IMFAttributes* NewAttributes();
IMFMediaType* NewMediaType();
IMFMediaBuffer* NewMemoryBuffer(DWORD maxLength);  // null when out of memory
// Memory buffers reuse the storage of buffers released lately, so that an
// encoder's picture-sized buffers of every frame cost no fresh memory; an
// encoder transform that goes away lets that storage go.
void DropKeptBuffers();
IMFSample* NewSample();
IMFMediaEvent* NewMediaEvent(MediaEventType type, HRESULT status);

// An event queue for a transform's IMFMediaEventGenerator: the transform
// forwards the generator's calls to it.
class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state);
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event);
  HRESULT QueueEvent(MediaEventType type, HRESULT status);
  // A waiting request is answered with MF_E_SHUTDOWN; later calls fail so.
  void Shutdown();
  // Requests issued and not yet answered (for fakes that answer on demand).
  bool Waiting();

  struct State;

 private:
  State* s_;
};

// Runs work on the process's work-queue thread, in order.
void PostWork(std::function<void()> work);

}  // namespace platform::mf
