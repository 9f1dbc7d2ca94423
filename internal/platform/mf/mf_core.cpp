// The objects and calls of the stand-in that do not depend on the backing:
// attribute stores, media types, buffers, samples, events and their queue,
// the work-queue thread, activation objects and enumeration, the loader and
// the few COM and Windows calls.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <variant>

#include "internal/platform/mf/mf.h"
#include "internal/platform/mf/mf_script.h"

namespace platform::mf {
namespace detail {
// The one Script that the calls below consult. It is built on first use, and C++ makes that first
// call thread-safe, but its fields are shared between threads, so callers hold its `mu` while they
// read them.
Script& script() {
  static Script s;
  return s;
}
}  // namespace detail

namespace {

// The common QueryInterface: `self` answers IUnknown and the listed IIDs.
template <class T>
HRESULT answer(T* self, const IID& iid, void** out, std::initializer_list<IID> ids) {
  // `*out` is cleared before the search, so a caller that gets E_NOINTERFACE holds null and not a
  // stale pointer.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown) {
    *out = static_cast<IUnknown*>(self);
    self->AddRef();
    return S_OK;
  }
  // Each listed interface is answered with the address of `self` itself. That works because the
  // classes here have a single base chain; a class with a second, unrelated interface base would
  // need a cast per IID.
  for (const IID& id : ids) {
    if (iid == id) {
      *out = self;
      self->AddRef();
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

using Value = std::variant<UINT32, UINT64, GUID, std::vector<BYTE>, std::u16string>;

// IMFAttributes over a map, for every interface that derives from it.
template <class Base>
class AttrStore : public Base {
 public:
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override {
    ULONG left;
    // The count is copied to a local since no member may be read once the object has deleted
    // itself.
    if (refs_.release(&left)) delete this;
    return left;
  }
  HRESULT GetUINT32(const GUID& k, UINT32* v) override { return get(k, v); }
  HRESULT GetUINT64(const GUID& k, UINT64* v) override { return get(k, v); }
  HRESULT GetGUID(const GUID& k, GUID* v) override { return get(k, v); }
  HRESULT GetBlobSize(const GUID& k, UINT32* size) override {
    std::vector<BYTE> b;
    if (HRESULT h = get(k, &b); FAILED(h)) return h;
    *size = UINT32(b.size());
    return S_OK;
  }
  HRESULT GetBlob(const GUID& k, BYTE* buf, UINT32 size, UINT32* written) override {
    std::vector<BYTE> b;
    // `get` copies the blob out under the lock, so the size check and the copy below see one
    // consistent value even if another thread replaces the attribute meanwhile.
    if (HRESULT h = get(k, &b); FAILED(h)) return h;
    // A buffer that is too small gets nothing written and `written` stays untouched; GetBlobSize
    // tells the size to bring.
    if (b.size() > size) return E_INVALIDARG;
    if (!b.empty()) memcpy(buf, b.data(), b.size());
    if (written) *written = UINT32(b.size());
    return S_OK;
  }
  HRESULT GetAllocatedString(const GUID& k, WCHAR** v, UINT32* len) override {
    std::u16string s;
    if (HRESULT h = get(k, &s); FAILED(h)) return h;
    // The caller owns the string and frees it with CoTaskMemFree. There is room for the
    // terminator, but `len` leaves it out: "abc" takes 8 bytes and reports 3.
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p) return E_OUTOFMEMORY;
    memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    *v = p;
    if (len) *len = UINT32(s.size());
    return S_OK;
  }
  HRESULT SetUINT32(const GUID& k, UINT32 v) override { return set(k, v); }
  HRESULT SetUINT64(const GUID& k, UINT64 v) override { return set(k, v); }
  HRESULT SetGUID(const GUID& k, const GUID& v) override { return set(k, v); }
  HRESULT SetBlob(const GUID& k, const BYTE* buf, UINT32 size) override {
    return set(k, std::vector<BYTE>(buf, buf + size));
  }
  HRESULT SetString(const GUID& k, const WCHAR* v) override {
    if (!v) return E_POINTER;
    return set(k, std::u16string(v));
  }
  HRESULT DeleteItem(const GUID& k) override {
    std::lock_guard lock(mu_);
    // Erasing a key that is not there is no error, so the call succeeds either way.
    values_.erase(k);
    return S_OK;
  }
  HRESULT GetCount(UINT32* n) override {
    std::lock_guard lock(mu_);
    *n = UINT32(values_.size());
    return S_OK;
  }

 protected:
  // Protected, because these objects live by their reference count: Release deletes them, and
  // virtual dispatch reaches the derived destructor.
  virtual ~AttrStore() = default;
  RefCount refs_;

 private:
  template <class T>
  HRESULT get(const GUID& k, T* v) {
    if (!v) return E_POINTER;
    std::lock_guard lock(mu_);
    auto it = values_.find(k);
    if (it == values_.end()) return MF_E_ATTRIBUTENOTFOUND;
    // The stored type must match exactly, with no widening: a value set by SetUINT32 and read by
    // GetUINT64 gives E_INVALIDARG, while a missing key gives MF_E_ATTRIBUTENOTFOUND.
    const T* p = std::get_if<T>(&it->second);
    if (!p) return E_INVALIDARG;
    *v = *p;
    return S_OK;
  }
  HRESULT set(const GUID& k, Value v) {
    std::lock_guard lock(mu_);
    // Setting a key again replaces the old value, even with one of another type.
    values_[k] = std::move(v);
    return S_OK;
  }
  std::mutex mu_;
  std::map<GUID, Value> values_;  // guarded by mu_
};

class Attributes final : public AttrStore<IMFAttributes> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFAttributes});
  }
};

class MediaType final : public AttrStore<IMFMediaType> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFAttributes, IID_IMFMediaType});
  }
};

// Storage of buffers released lately, handed to new buffers of about the
// same size: an encoder makes an input buffer of a whole picture and an
// output buffer of three for every frame, and fresh memory of that size
// came from the kernel page by page each time, a tenth of a 1080p frame's
// encode.
class BlockStore {
 public:
  struct block {
    std::unique_ptr<BYTE[]> bytes;
    size_t size = 0;
  };
  static BlockStore& get() {
    static BlockStore* store = new BlockStore;  // never destroyed: buffers outlive statics
    return *store;
  }
  // A block of at least n bytes and at most twice that, if one is kept.
  block take(size_t n) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < count_; i++) {
      // For n = 100000 this accepts a kept block of 100000 up to 200001 bytes. The upper bound
      // keeps a small buffer from tying up a huge block. The halving avoids the overflow that
      // doubling n could give.
      if (kept_[i].size >= n && kept_[i].size / 2 <= n) {
        block b = std::move(kept_[i]);
        // The last slot fills the hole, so slots 0 to count_ - 1 stay in use without gaps. If i is
        // the last slot it moves onto itself, which is harmless because its pointer has already
        // been taken.
        kept_[i] = std::move(kept_[--count_]);
        bytes_ -= b.size;
        return b;
      }
    }
    return {};
  }
  void clear() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < count_; i++) kept_[i] = {};
    count_ = 0;
    bytes_ = 0;
  }
  void give(block b) {
    std::lock_guard lock(mu_);
    // A block outside these sizes is freed as `b` goes out of scope. The upper check also makes
    // the loop below end with room: an emptied store can hold any block that passed it.
    if (b.size < kSmallest || b.size > kMostBytes) return;
    // The oldest go first when the store is full.
    while (count_ > 0 && (count_ == kBlocks || bytes_ + b.size > kMostBytes)) {
      // The size has to be subtracted before the shift, which overwrites slot 0.
      bytes_ -= kept_[0].size;
      for (size_t i = 1; i < count_; i++) kept_[i - 1] = std::move(kept_[i]);
      --count_;
    }
    bytes_ += b.size;
    // If the loop dropped the only kept block, slot 0 still owns its memory here, and this
    // assignment frees it.
    kept_[count_++] = std::move(b);
  }

 private:
  static constexpr size_t kBlocks = 6;
  static constexpr size_t kSmallest = 64 * 1024;  // below that malloc keeps its own
  static constexpr size_t kMostBytes = 128u << 20;
  std::mutex mu_;
  block kept_[kBlocks];  // guarded by mu_
  size_t count_ = 0;     // guarded by mu_
  size_t bytes_ = 0;     // guarded by mu_
};

class MemoryBuffer final : public IMFMediaBuffer {
 public:
  // The block may be larger than `size`. `bytes_` keeps the block's real size for the store, while
  // `size_` is the length that was asked for and the one callers see.
  MemoryBuffer(BlockStore::block bytes, DWORD size) : bytes_(std::move(bytes)), size_(size) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFMediaBuffer});
  }
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override {
    ULONG left;
    if (refs_.release(&left)) delete this;
    return left;
  }
  HRESULT Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) override {
    if (!data) return E_POINTER;
    std::lock_guard lock(mu_);
    // Locks are counted and do not exclude one another: several holders may have the same pointer
    // at once. `mu_` guards only the fields, not the bytes.
    ++locks_;
    *data = bytes_.bytes.get();
    if (maxLength) *maxLength = size_;
    if (currentLength) *currentLength = current_;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard lock(mu_);
    // An Unlock without a matching Lock is refused, so the count cannot go below zero.
    if (locks_ == 0) return E_UNEXPECTED;
    --locks_;
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD* n) override {
    std::lock_guard lock(mu_);
    *n = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD n) override {
    std::lock_guard lock(mu_);
    // The current length may not pass the length asked for, even when the reused block behind it
    // is larger.
    if (n > size_) return E_INVALIDARG;
    current_ = n;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* n) override {
    *n = size_;
    return S_OK;
  }

 private:
  // The memory goes back to the store with the last reference, so a pointer obtained from Lock
  // must not be used after that: the next buffer may already be writing there.
  ~MemoryBuffer() { BlockStore::get().give(std::move(bytes_)); }
  RefCount refs_;
  std::mutex mu_;
  // Not cleared: a frame's buffer is written before it is read, and clearing
  // the output buffer of a large picture costs more than encoding it.
  BlockStore::block bytes_;
  const DWORD size_;
  DWORD current_ = 0;  // guarded by mu_
  int locks_ = 0;      // guarded by mu_
};

class Sample final : public AttrStore<IMFSample> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFAttributes, IID_IMFSample});
  }
  HRESULT GetSampleTime(LONGLONG* t) override { *t = time_; return S_OK; }
  HRESULT SetSampleTime(LONGLONG t) override { time_ = t; return S_OK; }
  HRESULT GetSampleDuration(LONGLONG* d) override { *d = duration_; return S_OK; }
  HRESULT SetSampleDuration(LONGLONG d) override { duration_ = d; return S_OK; }
  HRESULT GetBufferCount(DWORD* n) override { *n = DWORD(buffers_.size()); return S_OK; }
  HRESULT GetBufferByIndex(DWORD i, IMFMediaBuffer** b) override {
    // The copied ComPtr is detached to give the caller a reference of its own, while the sample
    // keeps its own.
    if (i >= buffers_.size()) return E_INVALIDARG;
    *b = ComPtr<IMFMediaBuffer>(buffers_[i]).detach();
    return S_OK;
  }
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** b) override {
    if (!b) return E_POINTER;
    if (buffers_.empty()) return E_UNEXPECTED;
    // With a single buffer no copy is made: the caller gets that same buffer, and what it writes
    // there changes the sample.
    if (buffers_.size() == 1) {
      *b = ComPtr<IMFMediaBuffer>(buffers_[0]).detach();
      return S_OK;
    }
    DWORD total = 0;
    if (HRESULT h = GetTotalLength(&total); FAILED(h)) return h;
    // Several buffers are joined by current length, not capacity: parts of 3000 and 500 bytes give
    // a buffer of 3500, the second part starting at 3000. The sample keeps its separate buffers,
    // so a later call joins them anew.
    IMFMediaBuffer* joined = NewMemoryBuffer(total);
    if (!joined) return E_OUTOFMEMORY;
    BYTE* dst = nullptr;
    joined->Lock(&dst, nullptr, nullptr);
    DWORD at = 0;
    for (auto& part : buffers_) {
      BYTE* src = nullptr;
      DWORD n = 0;
      part->Lock(&src, nullptr, &n);
      memcpy(dst + at, src, n);
      at += n;
      part->Unlock();
    }
    joined->Unlock();
    // A new buffer starts with current length 0, so without this the joined data would look empty
    // to its reader.
    joined->SetCurrentLength(at);
    *b = joined;
    return S_OK;
  }
  HRESULT AddBuffer(IMFMediaBuffer* b) override {
    if (!b) return E_POINTER;
    buffers_.emplace_back(b);
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override { buffers_.clear(); return S_OK; }
  HRESULT GetTotalLength(DWORD* n) override {
    // Summed in 64 bits so that lengths adding up to more than a DWORD are reported as an error
    // and do not wrap to a small total.
    uint64_t total = 0;
    for (auto& part : buffers_) {
      DWORD len = 0;
      part->GetCurrentLength(&len);
      total += len;
    }
    if (total > UINT32_MAX) return E_OUTOFMEMORY;
    *n = DWORD(total);
    return S_OK;
  }

 private:
  LONGLONG time_ = 0, duration_ = 0;
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
};

class MediaEvent final : public AttrStore<IMFMediaEvent> {
 public:
  MediaEvent(MediaEventType type, HRESULT status) : type_(type), status_(status) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFAttributes, IID_IMFMediaEvent});
  }
  HRESULT GetType(MediaEventType* t) override { *t = type_; return S_OK; }
  HRESULT GetStatus(HRESULT* s) override { *s = status_; return S_OK; }

 private:
  const MediaEventType type_;
  const HRESULT status_;
};

// The result handed to an event callback; EndGetEvent takes its event.
class AsyncResult final : public IMFAsyncResult {
 public:
  // Takes over the caller's reference to `event` but adds its own to `state`, so the caller still
  // has to release its state reference.
  AsyncResult(IUnknown* state, HRESULT status, IMFMediaEvent* event)
      : state_(state), status_(status), event_(ComPtr<IMFMediaEvent>::Attach(event)) {
    if (state) state->AddRef();
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFAsyncResult});
  }
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override {
    ULONG left;
    if (refs_.release(&left)) delete this;
    return left;
  }
  HRESULT GetState(IUnknown** s) override {
    if (!state_) return E_POINTER;
    state_->AddRef();
    *s = state_;
    return S_OK;
  }
  HRESULT GetStatus() override { return status_; }
  HRESULT SetStatus(HRESULT s) override { status_ = s; return S_OK; }
  IUnknown* GetStateNoAddRef() override { return state_; }
  // Moves the event out, so it can be taken once; a second EndGetEvent on the same result finds
  // none and returns E_INVALIDARG.
  ComPtr<IMFMediaEvent> takeEvent() { return std::move(event_); }

 private:
  ~AsyncResult() {
    if (state_) state_->Release();
  }
  RefCount refs_;
  IUnknown* state_;
  HRESULT status_;
  ComPtr<IMFMediaEvent> event_;
};

// The process's work queue: one thread, started on first use, joined when the
// process ends.
class WorkQueue {
 public:
  WorkQueue() : thread_([this](std::stop_token st) { run(st); }) {}
  ~WorkQueue() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
      // The stop request is honoured only once the queue is empty, so work already posted still
      // runs before the thread ends.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Work runs without the lock, so it may post more work itself and other threads can post
      // while it runs.
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  // Declared last on purpose: the thread starts when the mutex, condition and queue already exist,
  // and as members are destroyed in reverse order it is joined before they go.
  std::jthread thread_;
};

// The activation object of one registration.
class Activate final : public AttrStore<IMFActivate> {
 public:
  explicit Activate(const TransformRegistration& r) : create_(r.create) {
    SetGUID(MFT_TRANSFORM_CLSID_Attribute, r.clsid);
    if (!r.friendlyName.empty()) SetString(MFT_FRIENDLY_NAME_Attribute, r.friendlyName.c_str());
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answer(this, iid, out, {IID_IMFAttributes, IID_IMFActivate});
  }
  HRESULT ActivateObject(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    // The transform is created on the first call and kept, so later calls return interfaces of the
    // same object until ShutdownObject or DetachObject drops it. After that the next call creates
    // a new one.
    if (!object_) {
      IMFTransform* t = create_ ? create_() : nullptr;
      if (!t) return E_FAIL;
      object_ = ComPtr<IMFTransform>::Attach(t);
    }
    return object_->QueryInterface(iid, out);
  }
  HRESULT ShutdownObject() override {
    if (object_) {
      ComPtr<IMFShutdown> s;
      // IMFShutdown is optional: a transform without it is simply released.
      if (SUCCEEDED(object_->QueryInterface(IID_IMFShutdown, s.putVoid()))) s->Shutdown();
    }
    object_.reset();
    return S_OK;
  }
  HRESULT DetachObject() override {
    // Unlike ShutdownObject, this lets go of the transform without shutting it down, so others
    // holding a reference can go on using it.
    object_.reset();
    return S_OK;
  }

 private:
  const std::function<IMFTransform*()> create_;
  ComPtr<IMFTransform> object_;
};

// Media Foundation's entry points.
std::atomic<int> gStarted{0};

HRESULT startup(ULONG version, DWORD) {
  if (version != MF_VERSION) return E_INVALIDARG;
  // Startups are counted, so each needs its own shutdown, and enumeration works while at least one
  // is open.
  ++gStarted;
  return S_OK;
}

HRESULT shutdown() {
  if (gStarted.load() <= 0) return E_UNEXPECTED;
  --gStarted;
  return S_OK;
}

HRESULT enumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
               const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count) {
  if (!activates || !count) return E_POINTER;
  *activates = nullptr;
  *count = 0;
  if (gStarted.load() <= 0) return E_UNEXPECTED;
  // An unknown category, like the type mismatches below, is no failure: the caller gets S_OK with
  // a null array and a count of 0.
  if (category != MFT_CATEGORY_VIDEO_ENCODER) return S_OK;
  // The registered encoders all take NV12 and give H.264.
  if (input && (input->guidMajorType != MFMediaType_Video || input->guidSubtype != MFVideoFormat_NV12)) {
    return S_OK;
  }
  if (output &&
      (output->guidMajorType != MFMediaType_Video || output->guidSubtype != MFVideoFormat_H264)) {
    return S_OK;
  }
  std::vector<IMFActivate*> found;
  for (const TransformRegistration& r : RegisteredTransforms()) {
    // The hardware mark decides first: an asynchronous hardware encoder is listed for
    // MFT_ENUM_FLAG_HARDWARE and not for MFT_ENUM_FLAG_ASYNCMFT alone.
    const bool wanted = r.hardware ? (flags & MFT_ENUM_FLAG_HARDWARE) != 0
                                   : r.async ? (flags & MFT_ENUM_FLAG_ASYNCMFT) != 0
                                             : (flags & MFT_ENUM_FLAG_SYNCMFT) != 0;
    if (wanted) found.push_back(new Activate(r));
  }
  if (found.empty()) return S_OK;
  // The caller owns both the array, freed with CoTaskMemFree, and one reference to each activation
  // object in it.
  auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(found.size() * sizeof(IMFActivate*)));
  if (!array) {
    for (IMFActivate* a : found) a->Release();
    return E_OUTOFMEMORY;
  }
  std::copy(found.begin(), found.end(), array);
  *activates = array;
  *count = UINT32(found.size());
  return S_OK;
}

HRESULT createMediaType(IMFMediaType** t) {
  if (!t) return E_POINTER;
  *t = NewMediaType();
  return S_OK;
}

HRESULT createSample(IMFSample** s) {
  if (!s) return E_POINTER;
  *s = NewSample();
  return S_OK;
}

HRESULT createMemoryBuffer(DWORD n, IMFMediaBuffer** b) {
  if (!b) return E_POINTER;
  *b = NewMemoryBuffer(n);
  return *b ? S_OK : E_OUTOFMEMORY;
}

struct EntryPoint {
  const char* name;
  FARPROC fn;
};
// The casts erase the signatures, so whoever looks up a name must cast the pointer back to exactly
// the type of the function listed here.
const EntryPoint kEntryPoints[] = {
    {"MFStartup", reinterpret_cast<FARPROC>(&startup)},
    {"MFShutdown", reinterpret_cast<FARPROC>(&shutdown)},
    {"MFTEnumEx", reinterpret_cast<FARPROC>(&enumEx)},
    {"MFCreateMediaType", reinterpret_cast<FARPROC>(&createMediaType)},
    {"MFCreateSample", reinterpret_cast<FARPROC>(&createSample)},
    {"MFCreateMemoryBuffer", reinterpret_cast<FARPROC>(&createMemoryBuffer)},
};

// Kept per thread, as on Windows, so a failure on one thread does not overwrite the error another
// is about to read.
thread_local DWORD tLastError = 0;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

}  // namespace

// Only the address of a record matters: it serves as the non-null module handle.
struct ModuleRecord {
  int unused = 0;
};

IMFAttributes* NewAttributes() { return new Attributes(); }
IMFMediaType* NewMediaType() { return new MediaType(); }
IMFSample* NewSample() { return new Sample(); }
IMFMediaEvent* NewMediaEvent(MediaEventType type, HRESULT status) {
  return new MediaEvent(type, status);
}
// Frees the blocks waiting for reuse. Buffers still in use are not touched, and their blocks enter
// the store when they are released.
void DropKeptBuffers() { BlockStore::get().clear(); }

IMFMediaBuffer* NewMemoryBuffer(DWORD maxLength) {
  // A length of 0 still gets one byte of storage, so Lock returns a real pointer, while the buffer
  // itself reports a maximum length of 0.
  const size_t n = maxLength ? maxLength : 1;
  BlockStore::block b = BlockStore::get().take(n);
  if (!b.bytes) {
    b.bytes.reset(new (std::nothrow) BYTE[n]);
    if (!b.bytes) return nullptr;
    b.size = n;
  }
  return new MemoryBuffer(std::move(b), maxLength);
}

// The queue has a single thread, so work runs one piece at a time in the order posted, and a piece
// that blocks holds up everything behind it.
void PostWork(std::function<void()> work) {
  static WorkQueue queue;
  queue.post(std::move(work));
}

// Whenever `mu` is free, a waiting callback and queued events do not exist together: BeginGetEvent
// and QueueEvent each dispatch as soon as both are there.
struct EventQueue::State {
  std::mutex mu;
  std::deque<ComPtr<IMFMediaEvent>> events;  // guarded by mu
  IMFAsyncCallback* callback = nullptr;      // guarded by mu; one reference
  IUnknown* state = nullptr;                 // guarded by mu; one reference
  bool shutdown = false;                     // guarded by mu
};

EventQueue::EventQueue() : s_(new State) {}

EventQueue::~EventQueue() {
  // A request still waiting is answered with MF_E_SHUTDOWN before the state goes. The posted work
  // holds its own references and does not touch the state, so it may run after the delete.
  Shutdown();
  delete s_;
}

namespace {
// Answers the request in `s` with the first event (or `status` without one);
// called with s.mu held, the callback runs on the work queue.
void dispatchLocked(EventQueue::State& s, HRESULT status) {
  // The request's two references move to locals and the slot is emptied, so the callback can ask
  // for the next event from within Invoke.
  IMFAsyncCallback* cb = s.callback;
  IUnknown* state = s.state;
  s.callback = nullptr;
  s.state = nullptr;
  IMFMediaEvent* event = nullptr;
  if (SUCCEEDED(status)) {
    // With a success status the caller must have made sure that `events` is not empty.
    event = s.events.front().detach();
    s.events.pop_front();
  }
  auto* result = new AsyncResult(state, status, event);
  if (state) state->Release();
  // Posted, not called here: a callback that calls BeginGetEvent would lock `mu` a second time on
  // this thread and hang. The callback's reference is released last, so it stays alive throughout
  // Invoke.
  PostWork([cb, result] {
    cb->Invoke(result);
    result->Release();
    cb->Release();
  });
}
}  // namespace

HRESULT EventQueue::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  if (!callback) return E_POINTER;
  std::lock_guard lock(s_->mu);
  if (s_->shutdown) return MF_E_SHUTDOWN;
  // Only one request may be outstanding; the next is accepted once this one has been dispatched.
  if (s_->callback) return MF_E_MULTIPLE_BEGIN;
  callback->AddRef();
  if (state) state->AddRef();
  s_->callback = callback;
  s_->state = state;
  if (!s_->events.empty()) dispatchLocked(*s_, S_OK);
  return S_OK;
}

HRESULT EventQueue::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  if (!result || !event) return E_POINTER;
  *event = nullptr;
  // A failed status, such as the one Shutdown sends, is returned as is, before any event is looked
  // for.
  if (HRESULT h = result->GetStatus(); FAILED(h)) return h;
  // The cast is unchecked, so `result` must be one that this queue handed to a callback.
  ComPtr<IMFMediaEvent> e = static_cast<AsyncResult*>(result)->takeEvent();
  if (!e) return E_INVALIDARG;
  *event = e.detach();
  return S_OK;
}

HRESULT EventQueue::QueueEvent(MediaEventType type, HRESULT status) {
  std::lock_guard lock(s_->mu);
  if (s_->shutdown) return MF_E_SHUTDOWN;
  s_->events.push_back(ComPtr<IMFMediaEvent>::Attach(NewMediaEvent(type, status)));
  if (s_->callback) dispatchLocked(*s_, S_OK);
  return S_OK;
}

void EventQueue::Shutdown() {
  std::lock_guard lock(s_->mu);
  if (s_->shutdown) return;
  s_->shutdown = true;
  // Events nobody asked for are dropped, not delivered. A repeated call returns above, so the
  // destructor may follow an explicit Shutdown.
  s_->events.clear();
  if (s_->callback) dispatchLocked(*s_, MF_E_SHUTDOWN);
}

bool EventQueue::Waiting() {
  std::lock_guard lock(s_->mu);
  return s_->callback != nullptr;
}

std::vector<TransformRegistration> RegisteredTransforms() {
  auto& s = detail::script();
  {
    std::lock_guard lock(s.mu);
    // A scripted list replaces the system's encoders altogether, even when it is empty. The lock
    // ends with this block and is not held during SystemTransforms.
    if (s.transforms) return *s.transforms;
  }
  return SystemTransforms();
}

HMODULE LoadLibraryExA(const char* name, void*, DWORD flags) {
  static ModuleRecord mfplat;
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  // Loading succeeds only for exactly this name and with the System32 search flag set; anything
  // else looks like a missing library.
  if (!name || std::strcmp(name, "mfplat.dll") != 0 || !(flags & LOAD_LIBRARY_SEARCH_SYSTEM32) ||
      s.libraryMissing) {
    tLastError = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  return &mfplat;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  if (module && name && s.missingEntryPoint != name) {
    for (const EntryPoint& e : kEntryPoints) {
      if (std::strcmp(e.name, name) == 0) return e.fn;
    }
  }
  tLastError = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

DWORD GetLastError() { return tLastError; }

namespace {
thread_local int tComDepth = 0;
}

HRESULT CoInitializeEx(void*, DWORD flags) {
  if (flags != COINIT_MULTITHREADED) return E_INVALIDARG;
  // Only the first call on a thread gives S_OK. Nested calls give S_FALSE, which is also a success
  // and needs its own CoUninitialize.
  return tComDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (tComDepth > 0) --tComDepth;
}

// A request for 0 bytes still allocates one, so a null result always means that memory ran out.
void* CoTaskMemAlloc(size_t n) { return std::malloc(n ? n : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->ullVal = 0;
}

// An event, or a thread's handle: a thread's stays signalled once it ended.
struct EventRecord {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;  // guarded by mu
  bool stays = false;      // a wait leaves it signalled
  std::thread thread;      // a thread's handle only
};

HANDLE CreateEventA(void*, int manualReset, int initialState, const char*) {
  if (manualReset) {
    tLastError = 50;  // ERROR_NOT_SUPPORTED: this stand-in makes auto-reset events only
    return nullptr;
  }
  auto* e = new EventRecord;
  e->signalled = initialState != 0;
  return e;
}

int SetEvent(HANDLE e) {
  if (!e) return 0;
  // Notified under the lock: the waiter may close the event as soon as it
  // wakes, as a Windows event allows.
  std::lock_guard lock(e->mu);
  e->signalled = true;
  e->cv.notify_one();
  return 1;
}

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, void* arg, DWORD, DWORD* id) {
  {
    auto& s = detail::script();
    std::lock_guard lock(s.mu);
    // Counted before the scripted failure is checked, so refused attempts are included.
    ++s.threadsAsked;
    if (s.threadsFail) {
      tLastError = 8;  // ERROR_NOT_ENOUGH_MEMORY
      return nullptr;
    }
  }
  auto* t = new (std::nothrow) EventRecord;
  if (!t) {
    tLastError = 8;
    return nullptr;
  }
  // Set before the thread starts, since the handle's waiters read it afterwards without it ever
  // changing again.
  t->stays = true;
  try {
    t->thread = std::thread([t, start, arg] {
      {
        auto& s = detail::script();
        // The new thread parks here while the script holds threads back. The lock ends with the
        // block, so `start` may itself use calls that take the script's lock.
        std::unique_lock lock(s.mu);
        s.released.wait(lock, [&] { return !s.threadsHeld; });
      }
      start(arg);
      std::lock_guard lock(t->mu);
      // Signalled only after `start` has returned, so a finished wait means its work is done.
      t->signalled = true;
      t->cv.notify_all();
    });
  } catch (const std::system_error&) {
    delete t;
    tLastError = 8;
    return nullptr;
  }
  if (id) *id = 0;
  return t;
}

DWORD WaitForSingleObject(HANDLE e, DWORD ms) {
  std::unique_lock lock(e->mu);
  auto ready = [&] { return e->signalled; };
  if (ms == INFINITE) {
    e->cv.wait(lock, ready);
  } else if (!e->cv.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
    return WAIT_TIMEOUT;
  }
  // A successful wait uses up an event's signal, so one SetEvent lets one waiter through. A
  // thread's handle stays signalled and can be waited on repeatedly.
  if (!e->stays) e->signalled = false;
  return WAIT_OBJECT_0;
}

int CloseHandle(HANDLE e) {
  // Closing a thread's handle waits for the thread to end, because it uses this record until then.
  // A thread must therefore not close its own handle, and one the script holds back delays the
  // close until it is released.
  if (e->thread.joinable()) e->thread.join();
  delete e;
  return 1;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  // The standard allows hardware_concurrency to return 0 when it cannot tell, so the result falls
  // back to 1.
  const unsigned n = std::thread::hardware_concurrency();
  info->dwNumberOfProcessors = s.processors ? s.processors : (n ? n : 1);
}

DWORD FormatMessageA(HRESULT code, char* buf, DWORD size) {
  struct Message {
    HRESULT code;
    const char* text;
  };
  static const Message kMessages[] = {
      {E_NOTIMPL, "Not implemented\r\n"},
      {E_NOINTERFACE, "No such interface supported\r\n"},
      {E_POINTER, "Invalid pointer\r\n"},
      {E_FAIL, "Unspecified error\r\n"},
      {E_UNEXPECTED, "Catastrophic failure\r\n"},
      {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
      {E_INVALIDARG, "The parameter is incorrect.\r\n"},
      {MF_E_INVALIDMEDIATYPE, "The data specified for the media type is invalid, inconsistent, or not supported by this object.\r\n"},
      {MF_E_NOTACCEPTING, "The request is invalid in the current state.\r\n"},
      {MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found.\r\n"},
      {MF_E_SHUTDOWN, "The object was shut down.\r\n"},
      {MF_E_TRANSFORM_TYPE_NOT_SET, "A valid type has not been set for this stream or a stream that it depends on.\r\n"},
  };
  if (!buf || size == 0) return 0;
  for (const Message& m : kMessages) {
    if (m.code != code) continue;
    // One byte is kept for the terminator and a long text is cut: with size 10, "Unspecified
    // error" becomes "Unspecifi" and 9 is returned. The count leaves out the terminator.
    const size_t n = std::min<size_t>(std::strlen(m.text), size - 1);
    memcpy(buf, m.text, n);
    buf[n] = 0;
    return DWORD(n);
  }
  // An unknown code leaves an empty string, so the buffer can be printed without checking the
  // result.
  buf[0] = 0;
  return 0;
}

int WideCharToMultiByte(const WCHAR* in, char* out, int outSize) {
  std::string s;
  for (const WCHAR* p = in; *p; ++p) {
    uint32_t c = *p;
    // Reading p[1] is within bounds, as the current unit is not the terminator. Example: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which is written below as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // The replacement character goes through the three-byte branch as EF BF BD, so broken input
      // still gives valid UTF-8.
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      // Two bytes carry 11 bits: U+00E9 becomes C3 A9.
      s += char(0xC0 | (c >> 6));
      s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += char(0xE0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    } else {
      s += char(0xF0 | (c >> 18));
      s += char(0x80 | ((c >> 12) & 0x3F));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    }
  }
  // All or nothing: if the text and its terminator do not fit, `out` is left untouched and 0 is
  // returned. Otherwise the count includes the terminator, so U+00E9 alone needs 3 bytes and an
  // empty string returns 1.
  if (int(s.size()) + 1 > outSize) return 0;
  memcpy(out, s.c_str(), s.size() + 1);
  return int(s.size()) + 1;
}

}  // namespace platform::mf
