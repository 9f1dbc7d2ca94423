#include "internal/session/media_parts_fakes.h"

#include "internal/base/format.h"

namespace session {

void CallLog::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

// Hands back a copy made under the lock, so a caller can walk it while other threads go on adding
// entries.
std::vector<std::string> CallLog::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Takes no lock here because Index locks mu_, and std::mutex can't be locked twice by one thread.
bool CallLog::Has(std::string_view entry) const { return Index(entry) >= 0; }

// Counts whole-string matches only: with "track.bind 96" logged twice, "track.bind 96" gives 2 and
// "track.bind" gives 0. Use With to match a prefix.
size_t CallLog::Count(std::string_view entry) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : entries_) n += e == entry;
  return n;
}

int CallLog::Index(std::string_view entry) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i] == entry) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> CallLog::With(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// --- track

FakeVideoTrack::FakeVideoTrack(std::shared_ptr<CallLog> log, BindFunc onBind)
    : log_(std::move(log)), onBind_(std::move(onBind)) {}

// An empty codec list fails before anything is marked bound or logged. Otherwise the first codec
// stands in until a match for the preferred payload type is found: with 96 and 102 on offer, a
// preference of 102 picks 102, while 97 or the initial -1 leaves 96.
base::Result<rtc::RtpCodecParameters> FakeVideoTrack::Bind(const rtc::TrackLocalContext& ctx) {
  if (ctx.codecs.empty()) return rtc::ErrUnsupportedCodec;
  rtc::RtpCodecParameters chosen = ctx.codecs.front();
  {
    std::lock_guard lock(mu_);
    for (const auto& c : ctx.codecs) {
      if (c.payloadType == preferred_) chosen = c;
    }
    bound_ = true;
  }
  // Logging and onBind_ run after mu_ is released, so the callback may call back into this track,
  // for example hasMedia(), without deadlock.
  log_->Add(base::Sprintf("track.bind %d", chosen.payloadType));
  if (onBind_) onBind_(chosen.capability.mimeType, chosen.capability.sdpFmtpLine, chosen.payloadType);
  return chosen;
}

// Keeps preferred_, so a later Bind still honours the earlier choice. Leaves no log entry.
base::Error FakeVideoTrack::Unbind(const rtc::TrackLocalContext&) {
  std::lock_guard lock(mu_);
  bound_ = false;
  return {};
}

void FakeVideoTrack::preferPayloadType(int payloadType) {
  {
    std::lock_guard lock(mu_);
    preferred_ = payloadType;
  }
  log_->Add(base::Sprintf("track.preferPayloadType %d", payloadType));
}

// Drops the frame. The result only tells whether a Bind is in force, which lets a caller's
// handling of an unbound track be exercised.
base::Error FakeVideoTrack::WriteFrame(std::span<const uint8_t>, base::SteadyTime) {
  std::lock_guard lock(mu_);
  if (!bound_) return base::Error::New("video track is not bound");
  return {};
}

base::Error FakeVideoTrack::WritePadding(int) {
  std::lock_guard lock(mu_);
  if (!bound_) return base::Error::New("video track is not bound");
  return {};
}

bool FakeVideoTrack::hasMedia() {
  std::lock_guard lock(mu_);
  return bound_;
}

int FakeVideoTrack::preferred() {
  std::lock_guard lock(mu_);
  return preferred_;
}

// --- measurement

void FakeMeasurement::setHealth(const std::string& health) {
  std::lock_guard lock(mu_);
  // "failed" is final: once set, a later "ok" or any other health is ignored.
  if (health_ != "failed") health_ = health;
}

std::string FakeMeasurement::health() {
  std::lock_guard lock(mu_);
  return health_;
}

void FakeMeasurement::submitted(base::SteadyTime, base::SteadyTime, int64_t, int64_t) {}

base::Json FakeMeasurement::snapshot() {
  std::lock_guard lock(mu_);
  return base::Json{{"captureHealth", health_}};
}

// --- guard

base::Error FakeEstimateGuard::registerWith(rtc::MediaEngine&, rtc::InterceptorRegistry&,
                                            std::function<void(int64_t)> publish) {
  // Logged before the error check, so a refused registration shows up in the log too. In that case
  // publish_ stays unset and Publish only stores the estimate.
  log_->Add("guard.register");
  if (registerError) return registerError;
  std::lock_guard lock(mu_);
  publish_ = std::move(publish);
  return {};
}

void FakeEstimateGuard::noteSent(int64_t, base::SteadyTime) {}

void FakeEstimateGuard::probeWith(std::shared_ptr<VideoTrack>, std::function<int64_t()>) {
  log_->Add("guard.probeWith");
}

int64_t FakeEstimateGuard::estimate() {
  std::lock_guard lock(mu_);
  return estimate_;
}

void FakeEstimateGuard::close() { log_->Add("guard.close"); }

// Plays the part of a new bandwidth estimate arriving. The callback is copied under the lock and
// called outside it, so it may call estimate() and will read the new value.
void FakeEstimateGuard::Publish(int64_t bitsPerSecond) {
  std::function<void(int64_t)> publish;
  {
    std::lock_guard lock(mu_);
    estimate_ = bitsPerSecond;
    publish = publish_;
  }
  if (publish) publish(bitsPerSecond);
}

// --- pipeline

void FakePipeline::wire(PipelineCallbacks callbacks) {
  {
    std::lock_guard lock(mu_);
    callbacks_ = std::move(callbacks);
  }
  log_->Add("pipeline.wire");
}

// Runs fn while mu_ is held, so fn must not call any method of this pipeline that locks, such as
// settings(), or it deadlocks. The update is counted before it is logged.
void FakePipeline::update(const std::function<void(MediaSettings&)>& fn) {
  {
    std::lock_guard lock(mu_);
    fn(settings_);
    updates_++;
  }
  log_->Add("pipeline.update");
}

MediaSettings FakePipeline::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

// Only the first call is logged; repeats return early, so Count("pipeline.start") is at most 1
// unless the log is shared by several pipelines.
void FakePipeline::start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  log_->Add("pipeline.start");
}

// Logs every call and leaves started_ as it is, so started() means "was ever started", not "is
// running".
void FakePipeline::stop() { log_->Add("pipeline.stop"); }

void FakePipeline::requestKeyframe() {
  {
    std::lock_guard lock(mu_);
    keyframes_++;
  }
  log_->Add("pipeline.requestKeyframe");
}

// Leaves no log entry; the last value is read back through estimateSet().
void FakePipeline::setEstimate(int64_t bitsPerSecond) {
  std::lock_guard lock(mu_);
  estimate_ = bitsPerSecond;
}

PipelineCallbacks FakePipeline::callbacks() {
  std::lock_guard lock(mu_);
  return callbacks_;
}

int FakePipeline::keyframes() {
  std::lock_guard lock(mu_);
  return keyframes_;
}

int FakePipeline::updates() {
  std::lock_guard lock(mu_);
  return updates_;
}

bool FakePipeline::started() {
  std::lock_guard lock(mu_);
  return started_;
}

int64_t FakePipeline::estimateSet() {
  std::lock_guard lock(mu_);
  return estimate_;
}

// --- audio

void FakeAudioPipeline::start() { log_->Add("audio.start"); }
void FakeAudioPipeline::stop() { log_->Add("audio.stop"); }

// --- handlers

void FakeQualityHandler::handleQuality(const base::Json& message) {
  // The entry holds the whole message as JSON. With("quality.handle ") finds such entries without
  // spelling the JSON out.
  log_->Add("quality.handle " + base::DumpCompact(message));
}
// Besides logging, this writes to the session state shared through ctx, so session code that reads
// viewerVisible or visibilitySeq sees the change. Without a seq the stored number is kept and the
// entry ends in "-".
void FakeQualityHandler::setViewerVisible(bool visible, std::optional<double> seq) {
  ctx.state->viewerVisible = visible;
  if (seq) ctx.state->visibilitySeq = *seq;
  log_->Add(base::Sprintf("quality.setViewerVisible %t %s", visible, seq ? base::Sprintf("%v", *seq) : "-"));
}
void FakeQualityHandler::captureActivity(double share) { log_->Add(base::Sprintf("quality.captureActivity %v", share)); }
void FakeQualityHandler::noteText(const std::string& reason) { log_->Add("quality.noteText " + reason); }
void FakeQualityHandler::noteMotion(const std::string& reason) { log_->Add("quality.noteMotion " + reason); }
void FakeQualityHandler::applyQuality(const std::string& reason) { log_->Add("quality.apply " + reason); }

void FakeDisplayHandler::handleSelect(const base::Json& message) {
  log_->Add("display.select " + base::DumpCompact(message));
}
void FakeDisplayHandler::scheduleDisplayReconcile() { log_->Add("display.schedule"); }
void FakeDisplayHandler::reconcileDisplay() { log_->Add("display.reconcile"); }

void FakeStatusReporter::startStatusUpdates() { log_->Add("status.start"); }
void FakeStatusReporter::stopStatusUpdates() { log_->Add("status.stop"); }
void FakeStatusReporter::sendCaptureStatus() { log_->Add("status.capture"); }
// Records the audio state as it is at the time of the call. Session::Stop sets it to "stopped"
// first, which gives "status.audio stopped".
void FakeStatusReporter::sendAudioStatus() { log_->Add("status.audio " + ctx.state->audioState); }
void FakeStatusReporter::sendQualityStatus() { log_->Add("status.quality"); }
void FakeStatusReporter::sendMeasurement() { log_->Add("status.measurement"); }

void FakeCursorHandler::enableCursorChannel() { log_->Add("cursor.enable"); }
void FakeCursorHandler::startCursorUpdates() { log_->Add("cursor.start"); }
void FakeCursorHandler::stopCursorUpdates() { log_->Add("cursor.stop"); }
void FakeCursorHandler::sendCursorUpdate(int64_t seq) { log_->Add(base::Sprintf("cursor.update %d", seq)); }

void FakeClipboardHandler::handleClipboard(const base::Json& message) {
  // A message without a string type still gives an entry, "clipboard.handle " with its trailing
  // space, which an exact Has must include.
  log_->Add("clipboard.handle " + base::GetString(message, "type").value_or(""));
}
void FakeClipboardHandler::readClipboard(bool shortcut, bool cut, bool shift) {
  log_->Add(base::Sprintf("clipboard.read %t %t %t", shortcut, cut, shift));
}
void FakeClipboardHandler::clearClipboardIn() { log_->Add("clipboard.clearIn"); }
void FakeClipboardHandler::discardClipboardOut() { log_->Add("clipboard.discardOut"); }
void FakeClipboardHandler::clipboardUnavailable() { log_->Add("clipboard.unavailable"); }

// The factories capture this, so the FakeMediaParts must stay at its address while they can be
// called. A second call of one factory replaces the kept pointer, and the older fake is then
// reachable only through its owner.
MediaParts FakeMediaParts::Parts() {
  MediaParts p;
  p.newVideoTrack = [this](VideoTrack::BindFunc onBind) {
    track = std::make_shared<FakeVideoTrack>(log, std::move(onBind));
    return track;
  };
  p.newMeasurement = [this](base::SteadyTime origin, base::Clock&) {
    measure = std::make_shared<FakeMeasurement>(log, origin);
    return measure;
  };
  p.newGuard = [this](int64_t initial, base::Clock&) {
    guard = std::make_shared<FakeEstimateGuard>(log, initial);
    return guard;
  };
  p.newPipeline = [this](PipelineOptions) {
    // Logged on creation, as for audio below, so a test can check whether and when these parts
    // were made. The other factories leave no such entry.
    log->Add("pipeline.new");
    pipeline = std::make_shared<FakePipeline>(log);
    return pipeline;
  };
  p.newAudioPipeline = [this](AudioPipelineOptions options) {
    log->Add("audio.new");
    audio = std::make_shared<FakeAudioPipeline>(log, std::move(options));
    return audio;
  };
  p.newQuality = [this](HandlerContext ctx) {
    auto h = std::make_unique<FakeQualityHandler>(log, std::move(ctx));
    // The caller receives sole ownership, so this raw pointer is valid only until the owner
    // destroys the handler. The display, status, cursor and clipboard factories work the same way.
    quality = h.get();
    return h;
  };
  p.newDisplay = [this](HandlerContext ctx) {
    auto h = std::make_unique<FakeDisplayHandler>(log, std::move(ctx));
    display = h.get();
    return h;
  };
  p.newStatus = [this](HandlerContext ctx) {
    auto h = std::make_unique<FakeStatusReporter>(log, std::move(ctx));
    status = h.get();
    return h;
  };
  p.newCursor = [this](HandlerContext ctx) {
    auto h = std::make_unique<FakeCursorHandler>(log, std::move(ctx));
    cursor = h.get();
    return h;
  };
  p.newClipboard = [this](HandlerContext ctx) {
    auto h = std::make_unique<FakeClipboardHandler>(log, std::move(ctx));
    clipboard = h.get();
    return h;
  };
  return p;
}

}  // namespace session
