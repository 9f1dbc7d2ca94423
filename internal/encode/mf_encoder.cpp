// H.264 through the Media Foundation native layer. Everything of Media
// Foundation runs on a COM thread of its own: one per encoder for its whole
// life, one per probe.
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>

#include "internal/base/format.h"
#include "internal/encode/encoder.h"
#include "internal/encode/h264_fixup.h"
#include "internal/encode/mfenc.h"
#include "internal/encode/qp_control.h"
#include "internal/encode/wrapper_checks.h"

namespace encode {
namespace {

constexpr std::string_view kPrefix = "media foundation: ";

// A thread bound to COM and Media Foundation that runs closures handed to it
// one at a time, in order.
class comThread {
 public:
  // Starts the thread; its failure: "media foundation: <reason>".
  static base::Result<std::unique_ptr<comThread>> start() {
    auto t = std::unique_ptr<comThread>(new comThread);
    std::promise<std::string> started;
    auto result = started.get_future();
    t->thread_ = std::jthread([self = t.get(), p = std::move(started)]() mutable {
      self->loop(std::move(p));
    });
    std::string err = result.get();
    if (!err.empty()) return base::Errorf("%s%s", kPrefix, err);
    return t;
  }

  ~comThread() { stop(); }

  // Runs `fn` on the thread and waits for it. The call is handed over as a
  // plain pointer pair, so that the per-frame hop allocates nothing.
  template <typename Fn>
  void run(Fn&& fn) {
    using F = std::remove_reference_t<Fn>;
    hand([](void* f) { (*static_cast<F*>(f))(); },
         const_cast<void*>(static_cast<const void*>(&fn)));
  }

  void stop() {
    {
      std::lock_guard lock(callers_);
      if (!stopped_) {
        stopped_ = true;
        call_ = nullptr;  // the thread's cue to end
        work_.release();
      }
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  comThread() = default;

  // A call goes over and back on two semaphores: one wake-up each way, and no
  // lock that the woken side must take from its waker before it can go on.
  void hand(void (*call)(void*), void* arg) {
    std::lock_guard lock(callers_);
    if (stopped_) return;
    call_ = call;
    arg_ = arg;
    work_.release();
    finished_.acquire();
  }

  void loop(std::promise<std::string> started) {
    char reason[MFENC_REASON_SIZE] = "";
    if (!mfenc_thread_init(reason)) {
      started.set_value(reason[0] ? reason : "COM thread failed to start");
      return;
    }
    started.set_value("");
    for (;;) {
      work_.acquire();
      if (!call_) break;
      call_(arg_);
      finished_.release();
    }
    mfenc_thread_done();
  }

  std::mutex callers_;                 // one hand-over at a time
  std::binary_semaphore work_{0};      // a call is handed over, or stop
  std::binary_semaphore finished_{0};  // the call handed over is done
  // Written by the caller under callers_ before work_ is released, read by
  // the thread after it acquires work_.
  void (*call_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool stopped_ = false;  // guarded by callers_
  std::jthread thread_;
};

uint8_t constraintByte(Profile p) { return p == Profile::kHigh ? 0x0C : 0xE0; }

// Capture times of the last pictures handed to the transform, by their sample
// time, so that output which comes out late keeps its own picture's time.
class captureTimes {
 public:
  void remember(int64_t sampleTime, base::SteadyTime t) {
    if (times_.size() == kKept) times_.pop_front();
    times_.push_back({sampleTime, t});
  }
  // The capture time of the picture of `sampleTime`; `otherwise` when the
  // transform gave no time or one of no recent picture.
  base::SteadyTime at(int64_t sampleTime, base::SteadyTime otherwise) const {
    for (const auto& [s, t] : times_) {
      if (s == sampleTime) return t;
    }
    return otherwise;
  }

 private:
  static constexpr size_t kKept = 8;
  std::deque<std::pair<int64_t, base::SteadyTime>> times_;
};

class mfEncoder : public Encoder {
 public:
  mfEncoder(std::unique_ptr<comThread> thread, mfenc_encoder* c, Config cfg, std::string name,
            bool software)
      : thread_(std::move(thread)), c_(c), cfg_(cfg), name_(std::move(name)) {
    fix_.constraints = constraintByte(cfg.Profile);
    fix_.level = uint8_t(cfg.Level);
    if (software) rc_ = newQPControl(cfg.Width, cfg.Height, cfg.Bitrate, cfg.Framerate);
  }
  ~mfEncoder() override { Close(); }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!c_) return;
    thread_->run([&] { mfenc_close(c_); });
    thread_->stop();
    c_ = nullptr;
  }

  base::Result<AccessUnits> Encode(const Frame& frame, bool keyframe) override {
    RETURN_IF_ERROR(checkFrame(kPrefix, frame, cfg_.Width, cfg_.Height));
    std::lock_guard lock(mu_);
    if (!c_) return ErrEncoderClosed();
    const int qp = rc_ ? rc_->next() : 0;
    char reason[MFENC_REASON_SIZE] = "";
    bool ok = false;
    int64_t inputTime = -1;
    // The native bytes are copied out once, into storage kept from frame to frame.
    drained_.clear();
    spans_.clear();
    thread_->run([&] {
      mfenc_output out{};
      ok = mfenc_encode(c_, frame.Pix.data(), frame.Stride, keyframe ? 1 : 0, qp, &out,
                        reason) != 0;
      inputTime = out.input_time;
      if (!ok) return;
      for (int32_t i = 0; i < out.count; ++i) {
        const mfenc_unit& u = out.units[i];
        spans_.push_back({drained_.size(), size_t(u.len), u.time});
        drained_.insert(drained_.end(), out.data + u.offset, out.data + u.offset + u.len);
      }
    });
    // A picture the transform took may come out in a later call.
    if (inputTime >= 0) captured_.remember(inputTime, frame.Time);
    if (!ok) return base::Errorf("%s%s", kPrefix, reason);
    AccessUnits units;
    units.reserve(spans_.size());
    int64_t bytes = 0;
    bool anyIDR = false;
    for (const unitSpan& d : spans_) {
      auto [au, idr] =
          fix_.fix(ByteView(drained_.data() + d.at, d.len), [&] { return sequenceHeader(); });
      bytes += int64_t(au.size());
      anyIDR = anyIDR || idr;
      units.push_back({std::move(au), captured_.at(d.time, frame.Time), idr});
    }
    if (rc_) rc_->update(bytes, anyIDR);
    return units;
  }

  std::string Name() const override { return name_; }

  base::Error SetRates(int64_t bitrate, int64_t framerate) override {
    RETURN_IF_ERROR(checkRates(kPrefix, bitrate, framerate));
    std::lock_guard lock(mu_);
    if (!c_) return ErrEncoderClosed();
    if (rc_) {
      rc_->setRates(bitrate, framerate);  // a constant-QP encoder has no bitrate of its own
      return {};
    }
    char reason[MFENC_REASON_SIZE] = "";
    bool ok = false;
    thread_->run([&] {
      ok = mfenc_set_rates(c_, int32_t(bitrate), int32_t(framerate), reason) != 0;
    });
    if (!ok) return base::Errorf("%s%s", kPrefix, reason);
    return {};
  }

 private:
  // Called under mu_ from Encode.
  std::optional<Bytes> sequenceHeader() {
    std::optional<Bytes> out;
    thread_->run([&] {
      const uint8_t* data = nullptr;
      int64_t len = 0;
      if (mfenc_sequence_header(c_, &data, &len)) out = Bytes(data, data + len);
    });
    return out;
  }

  std::mutex mu_;
  std::unique_ptr<comThread> thread_;
  mfenc_encoder* c_;  // guarded by mu_; null once closed
  const Config cfg_;
  const std::string name_;
  h264Fixup fix_;                 // guarded by mu_
  struct unitSpan {
    size_t at, len;  // in drained_
    int64_t time;
  };
  Bytes drained_;                 // guarded by mu_: this frame's native output
  std::vector<unitSpan> spans_;   // guarded by mu_: its access units
  captureTimes captured_;         // guarded by mu_
  std::optional<qpControl> rc_;   // guarded by mu_; the software encoder's only
};

Capabilities mfProbe(bool software) {
  auto thread = comThread::start();
  if (!thread.ok()) return {.Reason = thread.error().Text()};
  mfenc_caps native{};
  (*thread)->run([&] { mfenc_probe(software ? 1 : 0, &native); });
  (*thread)->stop();
  Capabilities c;
  c.Available = native.available != 0;
  c.MaxWidth = native.max_width;
  c.MaxHeight = native.max_height;
  c.MaxLevel = native.max_level;
  c.BaselineOnly = native.available && !native.high_profile;
  c.Name = native.name;
  c.Reason = native.reason;
  return c;
}

}  // namespace

Capabilities ProbeMediaFoundation(bool software) {
  if (software) {
    static const Capabilities sw = mfProbe(true);
    return sw;
  }
  static const Capabilities hw = mfProbe(false);
  return hw;
}

base::Result<std::unique_ptr<Encoder>> NewMediaFoundation(const Config& cfg, bool software) {
  const Capabilities caps = ProbeMediaFoundation(software);
  if (!caps.Available) return base::Errorf("media foundation unavailable: %s", caps.Reason);
  RETURN_IF_ERROR(checkSize(kPrefix, cfg));
  if (cfg.Profile != Profile::kConstrainedBaseline && cfg.Profile != Profile::kHigh) {
    return base::Errorf("%sunsupported profile %s", kPrefix, ProfileString(cfg.Profile));
  }
  if (!validLevel(cfg.Level)) return base::Errorf("%sinvalid H.264 level_idc %d", kPrefix, cfg.Level);
  if (cfg.Level > caps.MaxLevel) {
    return base::Errorf("%slevel %d exceeds the encoder maximum %d", kPrefix, cfg.Level,
                        caps.MaxLevel);
  }
  RETURN_IF_ERROR(checkRates(kPrefix, cfg.Bitrate, cfg.Framerate));
  ASSIGN_OR_RETURN(std::unique_ptr<comThread> thread, comThread::start());
  const mfenc_config native{int32_t(cfg.Width),   int32_t(cfg.Height),
                            cfg.Profile == Profile::kHigh ? 1 : 0,
                            int32_t(cfg.Level),   int32_t(cfg.Bitrate),
                            int32_t(cfg.Framerate), software ? 1 : 0};
  char reason[MFENC_REASON_SIZE] = "";
  mfenc_encoder* c = nullptr;
  thread->run([&] { c = mfenc_open(software ? 1 : 0, &native, reason); });
  if (!c) {
    thread->stop();
    return base::Errorf("%s%s", kPrefix, reason);
  }
  std::string name =
      base::Sprintf("Media Foundation H.264 %s (%s)", ProfileString(cfg.Profile), caps.Name);
  return std::unique_ptr<Encoder>(new mfEncoder(std::move(thread), c, cfg, std::move(name), software));
}

}  // namespace encode
