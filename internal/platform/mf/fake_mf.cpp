#include "internal/platform/mf/fake_mf.h"

#include <cstring>

#include "internal/platform/mf/mf_script.h"

namespace platform::mf::fake {

void SetLibraryMissing(bool missing) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  s.libraryMissing = missing;
}

void SetMissingEntryPoint(std::string name) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  s.missingEntryPoint = std::move(name);
}

void SetTransforms(std::vector<TransformRegistration> transforms) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  s.transforms = std::move(transforms);
}

void SetProcessors(DWORD n) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  s.processors = n;
}

void SetThreadsFail(bool fail) {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  s.threadsFail = fail;
}

void SetThreadsHeld(bool held) {
  auto& s = detail::script();
  {
    std::lock_guard lock(s.mu);
    s.threadsHeld = held;
  }
  // Notifies after the lock is dropped, so a woken thread can take the mutex at once.
  s.released.notify_all();
}

int ThreadsAsked() {
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  return s.threadsAsked;
}

Scope::~Scope() {
  // Lets held threads run, and comes before the lock below because it takes the same mutex itself.
  SetThreadsHeld(false);
  auto& s = detail::script();
  std::lock_guard lock(s.mu);
  s.libraryMissing = false;
  s.missingEntryPoint.clear();
  // Unset differs from empty: SetTransforms with an empty list stores a list without transforms.
  s.transforms.reset();
  s.processors = 0;
  s.threadsFail = false;
  s.threadsAsked = 0;
}

namespace {

// One object behind four interfaces. Each interface brings its own IUnknown base, and the AddRef
// and Release overrides here serve them all with a single count.
class FakeTransform final : public IMFTransform,
                            public ICodecAPI,
                            public IMFMediaEventGenerator,
                            public IMFShutdown {
 public:
  FakeTransform(std::shared_ptr<Script> s, bool async)
      : s_(std::move(s)), async_(async), attrs_(ComPtr<IMFAttributes>::Attach(NewAttributes())) {
    if (async_) attrs_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    std::lock_guard lock(s_->mu);
    ++s_->opened;
    ++s_->alive;
  }

  // Interfaces the script switches off answer E_NOINTERFACE. The static_casts matter: each base
  // sits at its own address within the object, so a plain this stored as void* would not suit
  // every interface.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard lock(s_->mu);
    if (iid == IID_IUnknown || iid == IID_IMFTransform) {
      *out = static_cast<IMFTransform*>(this);
    } else if (iid == IID_ICodecAPI && s_->codecApi) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (iid == IID_IMFMediaEventGenerator && async_ && s_->eventGenerator) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (iid == IID_IMFShutdown) {
      *out = static_cast<IMFShutdown*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override {
    ULONG left;
    // The destructor locks s_->mu, so the last Release must not be made while that mutex is held.
    if (refs_.release(&left)) delete this;
    return left;
  }

  // Copying the ComPtr takes a reference and detach hands it to the caller, who must release it.
  // The two output type getters do the same.
  HRESULT GetAttributes(IMFAttributes** a) override {
    *a = ComPtr<IMFAttributes>(attrs_).detach();
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    std::lock_guard lock(s_->mu);
    info->dwFlags = s_->providesSamples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
    info->cbSize = s_->outputSize;
    return S_OK;
  }
  HRESULT GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** t) override {
    // One type is on offer, the one SetOutputType accepted; before that the list is empty.
    if (index != 0 || !output_) return MF_E_NO_MORE_TYPES;
    *t = ComPtr<IMFMediaType>(output_).detach();
    return S_OK;
  }
  HRESULT GetOutputCurrentType(DWORD, IMFMediaType** t) override {
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *t = ComPtr<IMFMediaType>(output_).detach();
    return S_OK;
  }
  HRESULT SetOutputType(DWORD, IMFMediaType* t, DWORD) override {
    UINT32 profile = 0, level = 0;
    t->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
    t->GetUINT32(MF_MT_MPEG2_LEVEL, &level);
    std::lock_guard lock(s_->mu);
    // Recorded before the refusal check, so the test sees refused profiles too. A type without a
    // profile is recorded as 0.
    s_->profilesTried.push_back(profile);
    if (s_->refuseProfiles.count(profile) || s_->refuseLevels.count(level)) {
      return MF_E_INVALIDMEDIATYPE;
    }
    UINT64 size = 0;
    t->GetUINT64(MF_MT_FRAME_SIZE, &size);
    bytes_ = DWORD((size >> 32) * (size & 0xFFFFFFFF) / 8 + 16);
    // Keeps the caller's own object and not a copy, so the sequence header set below also shows up
    // in the type the caller passed in.
    output_ = ComPtr<IMFMediaType>(t);
    if (!s_->sequenceHeader.empty()) {
      output_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, s_->sequenceHeader.data(),
                       UINT32(s_->sequenceHeader.size()));
    }
    return S_OK;
  }
  HRESULT SetInputType(DWORD, IMFMediaType*, DWORD) override {
    std::lock_guard lock(s_->mu);
    return s_->refuseInput ? MF_E_INVALIDMEDIATYPE : S_OK;
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR) override {
    if (async_ && m == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
      std::lock_guard lock(s_->mu);
      // The first request for input; later ones come from ProcessInput. A silent script sends
      // neither, which leaves the client waiting.
      if (!s_->silent) events_.QueueEvent(METransformNeedInput, S_OK);
    }
    return S_OK;
  }
  HRESULT ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    std::lock_guard lock(s_->mu);
    // A scripted failure returns before anything is recorded, so the refused input is neither in
    // inputTimes nor counted in inputs_.
    if (FAILED(s_->processInputResult)) return s_->processInputResult;
    LONGLONG t = 0;
    sample->GetSampleTime(&t);
    s_->inputTimes.push_back(t);
    ++inputs_;
    if (s_->bufferFirst && inputs_ == 1) return S_OK;  // kept; no output yet
    // inputs_ has already been raised, hence the minus one: with outputCount {{2, 3}} the third
    // input gives three samples of the same time. A count of 0 gives none, yet an async transform
    // still asks for more input.
    const auto count = s_->outputCount.find(inputs_ - 1);
    const int outputs = count == s_->outputCount.end() ? 1 : count->second;
    for (int i = 0; i < outputs; ++i) ready_.push_back(t);
    if (async_ && !s_->silent) {
      // The error event takes the place of both the output announcements and the next request for
      // input.
      if (FAILED(s_->errorEvent)) {
        events_.QueueEvent(MEError, s_->errorEvent);
      } else {
        for (int i = 0; i < outputs; ++i) events_.QueueEvent(METransformHaveOutput, S_OK);
        events_.QueueEvent(METransformNeedInput, S_OK);
      }
    }
    return S_OK;
  }
  HRESULT ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
    *status = 0;
    std::lock_guard lock(s_->mu);
    if (ready_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // Checked only when output is due and before the time is taken from ready_, so the call after
    // a stream change still gets that frame. A value of 2 gives two changes and then the sample;
    // -1 is not counted down and so never ends.
    if (s_->streamChanges != 0) {
      if (s_->streamChanges > 0) --s_->streamChanges;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    const LONGLONG t = ready_.front();
    ready_.pop_front();
    // An access unit: a start code, an IDR or non-IDR slice header byte and
    // the input time, so tests can tell frames apart.
    std::vector<BYTE> au = {0, 0, 0, 1, BYTE(t == 0 ? 0x65 : 0x41)};
    // Lowest byte first: time 333333 (0x51615) becomes 15 16 05 and five zeros, which makes an
    // access unit of 13 bytes.
    for (int i = 0; i < 8; ++i) au.push_back(BYTE(uint64_t(t) >> (8 * i)));
    if (s_->emptyOutput) au.clear();
    ComPtr<IMFSample> sample;
    if (s_->providesSamples) {
      sample = ComPtr<IMFSample>::Attach(NewSample());
      ComPtr<IMFMediaBuffer> b = ComPtr<IMFMediaBuffer>::Attach(NewMemoryBuffer(DWORD(au.size())));
      sample->AddBuffer(b.get());
      out->pSample = ComPtr<IMFSample>(sample).detach();
    } else {
      // Here the caller supplies the sample, which must already hold a buffer; without one the
      // call ends in E_INVALIDARG.
      sample = ComPtr<IMFSample>(out->pSample);
    }
    ComPtr<IMFMediaBuffer> buf;
    if (!sample || FAILED(sample->GetBufferByIndex(0, buf.put()))) return E_INVALIDARG;
    BYTE* data;
    DWORD max;
    buf->Lock(&data, &max, nullptr);
    if (au.size() > max) {
      buf->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    if (!au.empty()) memcpy(data, au.data(), au.size());
    buf->Unlock();
    buf->SetCurrentLength(DWORD(au.size()));
    if (s_->overclaim) {
      // A buffer whose length runs past its end, as a faulty driver gives.
      sample->RemoveAllBuffers();
      sample->AddBuffer(ComPtr<IMFMediaBuffer>::Attach(new Overclaiming(buf, s_->overclaim)).get());
    }
    sample->SetSampleTime(t);
    return S_OK;
  }

  // ICodecAPI: every value is recorded.
  HRESULT IsSupported(const GUID*) override { return S_OK; }
  HRESULT GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT SetValue(const GUID* api, VARIANT* v) override {
    std::lock_guard lock(s_->mu);
    // Recorded even when the key is refused, so tests can check attempts as well as accepted
    // values.
    s_->settings.push_back({*api, *v});
    return s_->refuseSettings.count(*api) ? E_INVALIDARG : S_OK;
  }

  // IMFMediaEventGenerator
  HRESULT BeginGetEvent(IMFAsyncCallback* cb, IUnknown* state) override {
    return events_.BeginGetEvent(cb, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult* r, IMFMediaEvent** e) override {
    const HRESULT h = events_.EndGetEvent(r, e);
    std::lock_guard lock(s_->mu);
    // The event is released here because the caller gets null and has nothing to release.
    if (SUCCEEDED(h) && s_->eventlessEnd && *e) {
      (*e)->Release();
      *e = nullptr;
    }
    return h;
  }
  HRESULT QueueEvent(MediaEventType t, const GUID&, HRESULT status, const VARIANT*) override {
    return events_.QueueEvent(t, status);
  }

  // IMFShutdown
  HRESULT Shutdown() override {
    {
      // The lock covers the count alone, so s_->mu is free while the queue answers a waiting
      // request with MF_E_SHUTDOWN.
      std::lock_guard lock(s_->mu);
      ++s_->shutdowns;
    }
    events_.Shutdown();
    return S_OK;
  }

 private:
  // Claims `extra` bytes more than the buffer it wraps holds.
  class Overclaiming final : public IMFMediaBuffer {
   public:
    Overclaiming(ComPtr<IMFMediaBuffer> inner, DWORD extra) : inner_(std::move(inner)), extra_(extra) {}
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
      ULONG left;
      if (refs_.release(&left)) delete this;
      return left;
    }
    // Only the current length is inflated; the data pointer and maximum are the inner buffer's.
    // With 13 bytes held and extra_ at 100, the caller is told 113.
    HRESULT Lock(BYTE** d, DWORD* max, DWORD* cur) override {
      DWORD n = 0;
      inner_->GetCurrentLength(&n);
      HRESULT h = inner_->Lock(d, max, nullptr);
      if (cur) *cur = n + extra_;
      return h;
    }
    HRESULT Unlock() override { return inner_->Unlock(); }
    HRESULT GetCurrentLength(DWORD* n) override {
      inner_->GetCurrentLength(n);
      *n += extra_;
      return S_OK;
    }
    HRESULT SetCurrentLength(DWORD n) override { return inner_->SetCurrentLength(n); }
    HRESULT GetMaxLength(DWORD* n) override { return inner_->GetMaxLength(n); }

   private:
    RefCount refs_;
    ComPtr<IMFMediaBuffer> inner_;
    DWORD extra_;
  };

  // Private, so the object goes away through Release alone. Once the queue is shut down alive
  // drops, which lets a test see leaked transforms.
  ~FakeTransform() {
    events_.Shutdown();
    std::lock_guard lock(s_->mu);
    --s_->alive;
  }

  RefCount refs_;
  const std::shared_ptr<Script> s_;
  const bool async_;
  const ComPtr<IMFAttributes> attrs_;
  EventQueue events_;
  ComPtr<IMFMediaType> output_;
  DWORD bytes_ = 0;
  int inputs_ = 0;
  // One entry for each sample owed, so a time may appear more than once.
  std::deque<LONGLONG> ready_;  // times of inputs with output to give
};

}  // namespace

// The lambda holds the script by shared_ptr, so it lives as long as the registration or a
// transform made from it. Each call makes a new transform with one reference. An id of 5 gives the
// CLSID ourGuid(0x605), so registrations used together need different ids to be told apart.
TransformRegistration Registration(std::shared_ptr<Script> script, std::u16string name,
                                   Options options, uint16_t id) {
  return {.clsid = ourGuid(uint16_t(0x600 + id)),
          .friendlyName = std::move(name),
          .hardware = options.hardware,
          .async = options.async,
          .create = [script, async = options.async]() -> IMFTransform* {
            return new FakeTransform(script, async);
          }};
}

}  // namespace platform::mf::fake
