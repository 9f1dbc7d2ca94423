// Recording fakes of the media parts and handlers (media_parts.h). Every fake
// appends "<part>.<operation>" (plus arguments where they matter) to a shared
// CallLog, so a test can check the order of calls across parts:
//
//   FakeMediaParts fakes;
//   Options opts; opts.Parts = fakes.Parts();
//   ... start and accept a session ...
//   EXPECT_TRUE(fakes.log->Has("pipeline.start"));
//   EXPECT_LT(fakes.log->Index("pipeline.stop"), fakes.log->Index("audio.stop"));
//
// The fakes lock their own state, so stack and pipeline threads may call them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/session/media_parts.h"

namespace session {

class CallLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  bool Has(std::string_view entry) const;
  size_t Count(std::string_view entry) const;
  // Position of the first entry equal to entry; -1 when absent.
  int Index(std::string_view entry) const;
  // Entries that start with prefix, in order.
  std::vector<std::string> With(std::string_view prefix) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;  // guarded by mu_
};

class FakeVideoTrack : public VideoTrack {
 public:
  FakeVideoTrack(std::shared_ptr<CallLog> log, BindFunc onBind);
  // Picks the preferred payload type when the context has it, else the first.
  base::Result<rtc::RtpCodecParameters> Bind(const rtc::TrackLocalContext& ctx) override;
  base::Error Unbind(const rtc::TrackLocalContext& ctx) override;
  std::string ID() const override { return "screen0"; }
  std::string RID() const override { return ""; }
  std::string StreamID() const override { return "tavilo"; }
  rtc::MediaKind Kind() const override { return rtc::MediaKind::kVideo; }
  void preferPayloadType(int payloadType) override;
  base::Error WriteFrame(std::span<const uint8_t> accessUnit, base::SteadyTime capturedAt) override;
  base::Error WritePadding(int packets) override;
  bool hasMedia() override;

  int preferred();

 private:
  std::shared_ptr<CallLog> log_;
  BindFunc onBind_;
  std::mutex mu_;
  int preferred_ = -1;  // guarded by mu_
  bool bound_ = false;  // guarded by mu_
};

class FakeMeasurement : public Measurement {
 public:
  FakeMeasurement(std::shared_ptr<CallLog> log, base::SteadyTime origin) : log_(std::move(log)), origin_(origin) {}
  void setHealth(const std::string& health) override;
  std::string health() override;
  void submitted(base::SteadyTime, base::SteadyTime, int64_t, int64_t) override;
  base::Json snapshot() override;
  base::SteadyTime origin() const override { return origin_; }

 private:
  std::shared_ptr<CallLog> log_;
  const base::SteadyTime origin_;
  std::mutex mu_;
  std::string health_ = "starting";  // guarded by mu_
};

class FakeEstimateGuard : public EstimateGuard {
 public:
  FakeEstimateGuard(std::shared_ptr<CallLog> log, int64_t initial) : log_(std::move(log)), estimate_(initial) {}
  base::Error registerWith(rtc::MediaEngine& engine, rtc::InterceptorRegistry& registry,
                           std::function<void(int64_t)> publish) override;
  void noteSent(int64_t bytes, base::SteadyTime at) override;
  void probeWith(std::shared_ptr<VideoTrack> track, std::function<int64_t()> ceiling) override;
  int64_t estimate() override;
  void close() override;

  int64_t initial() const { return initial_; }
  // Calls the publish operation given to registerWith.
  void Publish(int64_t bitsPerSecond);
  base::Error registerError;  // given back by registerWith

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  int64_t estimate_;  // guarded by mu_
  int64_t initial_ = estimate_;
  std::function<void(int64_t)> publish_;  // guarded by mu_
};

class FakePipeline : public Pipeline {
 public:
  explicit FakePipeline(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void wire(PipelineCallbacks callbacks) override;
  void update(const std::function<void(MediaSettings&)>& fn) override;
  MediaSettings settings() override;
  void start() override;
  void stop() override;
  void requestKeyframe() override;
  void setEstimate(int64_t bitsPerSecond) override;
  int64_t probeCeiling() override { return 0; }
  int64_t encodeMicros() override { return 0; }
  int64_t framesEncoded() override { return 0; }

  PipelineCallbacks callbacks();
  int keyframes();
  int updates();
  bool started();
  int64_t estimateSet();

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  PipelineCallbacks callbacks_;  // guarded by mu_
  MediaSettings settings_;       // guarded by mu_
  int keyframes_ = 0, updates_ = 0;
  bool started_ = false;
  int64_t estimate_ = 0;
};

class FakeAudioPipeline : public AudioPipeline {
 public:
  FakeAudioPipeline(std::shared_ptr<CallLog> log, AudioPipelineOptions options)
      : log_(std::move(log)), options(std::move(options)) {}
  void start() override;
  void stop() override;

 private:
  std::shared_ptr<CallLog> log_;

 public:
  AudioPipelineOptions options;
};

class FakeQualityHandler : public QualityHandler {
 public:
  FakeQualityHandler(std::shared_ptr<CallLog> log, HandlerContext ctx) : log_(std::move(log)), ctx(std::move(ctx)) {}
  void handleQuality(const base::Json& message) override;
  void setViewerVisible(bool visible, std::optional<double> seq) override;
  void captureActivity(double share) override;
  void noteText(const std::string& reason) override;
  void noteMotion(const std::string& reason) override;
  void applyQuality(const std::string& reason) override;

 private:
  std::shared_ptr<CallLog> log_;

 public:
  HandlerContext ctx;
};

class FakeDisplayHandler : public DisplayHandler {
 public:
  FakeDisplayHandler(std::shared_ptr<CallLog> log, HandlerContext ctx) : log_(std::move(log)), ctx(std::move(ctx)) {}
  void handleSelect(const base::Json& message) override;
  void scheduleDisplayReconcile() override;
  void reconcileDisplay() override;

 private:
  std::shared_ptr<CallLog> log_;

 public:
  HandlerContext ctx;
};

class FakeStatusReporter : public StatusReporter {
 public:
  FakeStatusReporter(std::shared_ptr<CallLog> log, HandlerContext ctx) : log_(std::move(log)), ctx(std::move(ctx)) {}
  void startStatusUpdates() override;
  void stopStatusUpdates() override;
  void sendCaptureStatus() override;
  void sendAudioStatus() override;
  void sendQualityStatus() override;
  void sendMeasurement() override;

 private:
  std::shared_ptr<CallLog> log_;

 public:
  HandlerContext ctx;
};

class FakeCursorHandler : public CursorHandler {
 public:
  FakeCursorHandler(std::shared_ptr<CallLog> log, HandlerContext ctx) : log_(std::move(log)), ctx(std::move(ctx)) {}
  void enableCursorChannel() override;
  void startCursorUpdates() override;
  void stopCursorUpdates() override;
  void sendCursorUpdate(int64_t seq) override;

 private:
  std::shared_ptr<CallLog> log_;

 public:
  HandlerContext ctx;
};

class FakeClipboardHandler : public ClipboardHandler {
 public:
  FakeClipboardHandler(std::shared_ptr<CallLog> log, HandlerContext ctx) : log_(std::move(log)), ctx(std::move(ctx)) {}
  void handleClipboard(const base::Json& message) override;
  void readClipboard(bool shortcut, bool cut, bool shift) override;
  void clearClipboardIn() override;
  void discardClipboardOut() override;
  void clipboardUnavailable() override;

 private:
  std::shared_ptr<CallLog> log_;

 public:
  HandlerContext ctx;
};

// Every factory of MediaParts, each handing out a fake and keeping it here.
struct FakeMediaParts {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeVideoTrack> track;
  std::shared_ptr<FakeMeasurement> measure;
  std::shared_ptr<FakeEstimateGuard> guard;
  std::shared_ptr<FakePipeline> pipeline;
  std::shared_ptr<FakeAudioPipeline> audio;
  FakeQualityHandler* quality = nullptr;  // owned by the session
  FakeDisplayHandler* display = nullptr;
  FakeStatusReporter* status = nullptr;
  FakeCursorHandler* cursor = nullptr;
  FakeClipboardHandler* clipboard = nullptr;

  // Factories that fill the fields above. Valid while this object lives.
  MediaParts Parts();
};

}  // namespace session
