/*
 * Checks the Media Foundation objects and Win32 calls this platform layer answers itself, from
 * attribute stores and memory buffers to the event queue, threads, the loader and text conversion.
 * Objects made by the factories are held with `Attach`, which takes over the reference they were
 * created with. Tests that script the platform's answers open a `fake::Scope` before the first
 * scripted call. For the event queue, `Waiter` carries answers from the queue's callback back to
 * the test body, which blocks until enough have arrived.
 */
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/mf/fake_mf.h"
#include "internal/platform/mf/mf.h"
#include "internal/platform/mf/openh264_transform.h"

namespace platform::mf {
namespace {

TEST(Attributes, TypedValuesAndMissingKeys) {
  auto a = ComPtr<IMFAttributes>::Attach(NewAttributes());
  ASSERT_EQ(a->SetUINT32(MF_MT_SAMPLE_SIZE, 7), S_OK);
  UINT32 v = 0;
  EXPECT_EQ(a->GetUINT32(MF_MT_SAMPLE_SIZE, &v), S_OK);
  EXPECT_EQ(v, 7u);
  UINT64 w = 0;
  // A key present with another type gives a different error from a key that is absent, so callers
  // can tell the two apart.
  EXPECT_EQ(a->GetUINT64(MF_MT_SAMPLE_SIZE, &w), E_INVALIDARG);  // stored as 32 bits
  EXPECT_EQ(a->GetUINT32(MF_MT_FRAME_SIZE, &v), MF_E_ATTRIBUTENOTFOUND);
  const BYTE blob[] = {1, 2, 3};
  ASSERT_EQ(a->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob, 3), S_OK);
  BYTE small[2];
  // A blob of 3 bytes is refused for a buffer of 2; it is not cut short.
  EXPECT_EQ(a->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, small, 2, nullptr), E_INVALIDARG);
}

TEST(MemoryBuffer, LengthCannotPassTheMaximum) {
  auto b = ComPtr<IMFMediaBuffer>::Attach(NewMemoryBuffer(16));
  EXPECT_EQ(b->SetCurrentLength(17), E_INVALIDARG);
  EXPECT_EQ(b->SetCurrentLength(16), S_OK);
  // There was no `Lock` before this, so there is nothing to unlock.
  EXPECT_EQ(b->Unlock(), E_UNEXPECTED);
}

// Storage released by one buffer is handed to the next of about its size,
// never to a larger one; two buffers alive at once never share it.
TEST(MemoryBuffer, StorageOfReleasedBuffersIsReusedWhereItFits) {
  DropKeptBuffers();  // what earlier tests released
  auto data = [](IMFMediaBuffer* b) {
    BYTE* p = nullptr;
    DWORD max = 0;
    b->Lock(&p, &max, nullptr);
    b->Unlock();
    return std::pair{p, max};
  };
  constexpr DWORD kPicture = 1920 * 1080 * 3 / 2;
  auto first = ComPtr<IMFMediaBuffer>::Attach(NewMemoryBuffer(kPicture));
  const auto [p1, max1] = data(first.get());
  ASSERT_EQ(max1, kPicture);
  memset(p1, 7, kPicture);
  // Drops the sole reference, so the block becomes available for reuse. The larger request comes
  // next on purpose: it must pass over the kept block, which is one byte too small, and leave it
  // for `again`.
  first = nullptr;
  auto larger = ComPtr<IMFMediaBuffer>::Attach(NewMemoryBuffer(kPicture + 1));
  auto again = ComPtr<IMFMediaBuffer>::Attach(NewMemoryBuffer(kPicture - 100));
  const auto [pl, maxl] = data(larger.get());
  const auto [pa, maxa] = data(again.get());
  EXPECT_NE(pl, p1);
  EXPECT_EQ(maxl, kPicture + 1u);
  EXPECT_EQ(pa, p1);
  EXPECT_EQ(maxa, kPicture - 100);  // the length asked for, not the block's
  EXPECT_EQ(again->SetCurrentLength(kPicture - 99), E_INVALIDARG);
  // `again` still owns the reused block, so an equal request needs storage of its own.
  auto other = ComPtr<IMFMediaBuffer>::Attach(NewMemoryBuffer(kPicture - 100));
  EXPECT_NE(data(other.get()).first, pa);
}

// The vector split against the byte-by-byte rule, on lengths around its
// groups of 16 pairs.
TEST(SplitChroma, GivesTheEvenAndOddBytes) {
  // 0, 1 and 15 stay in the scalar loop, 16 and 32 fill whole groups, and 17, 31 and 33 need both.
  // The last is the chroma of a 1920x1080 picture.
  for (size_t pairs : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 960u * 540u}) {
    std::vector<uint8_t> uv(2 * pairs);
    // Neighbouring bytes differ, so a swapped or shifted byte shows: index 6 gives 222, index 7
    // gives 260, stored as 4.
    for (size_t i = 0; i < uv.size(); i++) uv[i] = uint8_t(i * 37 + i / 7);
    std::vector<uint8_t> u(pairs + 1, 0xEE), v(pairs + 1, 0xEE);
    SplitChroma(uv.data(), pairs, u.data(), v.data());
    for (size_t i = 0; i < pairs; i++) {
      ASSERT_EQ(u[i], uv[2 * i]) << pairs << " " << i;
      ASSERT_EQ(v[i], uv[2 * i + 1]) << pairs << " " << i;
    }
    EXPECT_EQ(u[pairs], 0xEE);  // nothing written past the planes
    EXPECT_EQ(v[pairs], 0xEE);
  }
}

// Records each answer of the queue under `mu_`. It lives on the test's stack, so `AddRef` and
// `Release` return constants and never delete it. `results_` grows with every answer but `types_`
// only when an event came along, so a shutdown answer adds to the first alone.
class Waiter final : public IMFAsyncCallback {
 public:
  explicit Waiter(EventQueue& q) : q_(q) {}
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult* r) override {
    IMFMediaEvent* e = nullptr;
    HRESULT h = q_.EndGetEvent(r, &e);
    std::lock_guard lock(mu_);
    results_.push_back(h);
    if (e) {
      MediaEventType t;
      e->GetType(&t);
      types_.push_back(t);
      e->Release();
    }
    cv_.notify_all();
    return S_OK;
  }
  // `n` counts all answers since construction, not new ones, so successive calls pass 1, 2, 3.
  void wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return results_.size() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HRESULT> results_;
  std::vector<MediaEventType> types_;
  EventQueue& q_;
};

TEST(EventQueue, AnswersOneRequestPerEventInOrderThenShutdown) {
  EventQueue q;
  Waiter w(q);
  ASSERT_EQ(q.QueueEvent(METransformNeedInput, S_OK), S_OK);
  ASSERT_EQ(q.QueueEvent(METransformHaveOutput, S_OK), S_OK);
  ASSERT_EQ(q.BeginGetEvent(&w, nullptr), S_OK);
  w.wait(1);
  ASSERT_EQ(q.BeginGetEvent(&w, nullptr), S_OK);
  w.wait(2);
  // Both queued events are used up, so this request stays open. That is why the next one is
  // refused, and why `Shutdown` has a request to answer.
  ASSERT_EQ(q.BeginGetEvent(&w, nullptr), S_OK);
  EXPECT_EQ(q.BeginGetEvent(&w, nullptr), MF_E_MULTIPLE_BEGIN);
  q.Shutdown();
  w.wait(3);
  EXPECT_EQ(w.types_, (std::vector<MediaEventType>{METransformNeedInput, METransformHaveOutput}));
  EXPECT_EQ(w.results_.back(), MF_E_SHUTDOWN);
  EXPECT_EQ(q.BeginGetEvent(&w, nullptr), MF_E_SHUTDOWN);
  // The work queue releases the waiter after its last answer: the waiter
  // lives on this stack, so wait for the queue to be done with it.
  std::promise<void> drained;
  PostWork([&] { drained.set_value(); });
  drained.get_future().wait();
}

TEST(Threads, HandleStaysSignalledOnceTheThreadEndedOrNoneStarts) {
  fake::Scope scope;
  int ran = 0;
  auto start = [](void* arg) -> DWORD {
    ++*static_cast<int*>(arg);
    return 0;
  };
  HANDLE t = CreateThread(nullptr, 0, start, &ran, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ran, 1);
  CloseHandle(t);
  fake::SetThreadsFail(true);
  EXPECT_EQ(CreateThread(nullptr, 0, start, &ran, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
  EXPECT_EQ(ran, 1);
  // The refused call counts as well as the one that ran.
  EXPECT_EQ(fake::ThreadsAsked(), 2);
}

TEST(Loader, AnswersSixEntryPointsUnlessScripted) {
  fake::Scope scope;
  HMODULE lib = LoadLibraryExA("mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"MFStartup", "MFShutdown", "MFTEnumEx", "MFCreateMediaType",
                           "MFCreateSample", "MFCreateMemoryBuffer"}) {
    EXPECT_NE(GetProcAddress(lib, name), nullptr) << name;
  }
  EXPECT_EQ(LoadLibraryExA("mfplat.dll", nullptr, 0), nullptr);  // outside the system folder
  fake::SetMissingEntryPoint("MFCreateSample");
  // The script also applies to a library handle obtained earlier.
  EXPECT_EQ(GetProcAddress(lib, "MFCreateSample"), nullptr);
  fake::SetLibraryMissing(true);
  EXPECT_EQ(LoadLibraryExA("mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
}

TEST(Text, WideToUtf8) {
  char out[16];
  // One, two and three bytes for the characters plus the terminator make 7.
  EXPECT_EQ(WideCharToMultiByte(u"A\u00e9\u20ac", out, sizeof out), 7);
  EXPECT_STREQ(out, "A\xc3\xa9\xe2\x82\xac");
  // Six letters and a terminator do not fit in 4 bytes, and the result is 0 instead of a partial
  // length.
  EXPECT_EQ(WideCharToMultiByte(u"abcdef", out, 4), 0);
}

}  // namespace
}  // namespace platform::mf
