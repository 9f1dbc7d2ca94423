// The parts a desktop session is built from, each behind a small interface so
// the session's rules can be tested with recording fakes
// (media_parts_fakes.h) and the real parts tested on their own:
//
//   - VideoTrack: the "screen0" track that packetises encoded pictures;
//   - Measurement: stage timings and the capture health;
//   - EstimateGuard: the session's bandwidth estimate, its pacer and probes;
//   - Pipeline: capture, scale and encode on a thread of its own;
//   - AudioPipeline: desktop sound into the "audio0" track;
//   - the handlers of quality, display, status, cursor and clipboard messages,
//     which work on the session's shared state (SessionState).
//
// A session gets them from a MediaParts value (Options::Parts); an empty
// factory there falls back to DefaultMediaParts().
//
//   MediaParts parts = DefaultMediaParts();
//   auto measure = parts.newMeasurement(clock.Now(), clock);
//   auto track = parts.newVideoTrack(onBind);
//   auto pipe = parts.newPipeline({desktop, track, encoders, measure, &clock});
//   pipe->update([](MediaSettings& s) { s.bakeCursor = true; s.framerate = 30; });
//   pipe->wire(callbacks);   // before start
//   pipe->start();           // at acceptance
//   pipe->stop();            // blocks until the run task has ended
//
// Threads: the session calls every operation on the agent loop unless its
// comment says otherwise. The pipeline's and audio pipeline's callbacks run on
// their own threads and must only post to the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktop/desktop.h"
#include "internal/rtc/track.h"
#include "internal/session/encoder_factory.h"
#include "internal/session/policy.h"

namespace rtc {
class MediaEngine;
class InterceptorRegistry;
class SampleTrack;
}  // namespace rtc

namespace session {

// True when a pipeline failure is the encoder's rather than the capture's
// (made by encoderError, pipeline.h), so the session ends with "encoder-failed".
bool isEncoderError(const base::Error& err);

// ---------------------------------------------------------------------------
// Video track

// A local track of the stack: the stack binds it after the answer. Every
// operation may be called from any thread.
class VideoTrack : public rtc::TrackLocal {
 public:
  // Called at every Bind with the chosen codec's MIME type, format line and
  // payload type; on the stack's thread.
  using BindFunc = std::function<void(const std::string& mimeType, const std::string& fmtp, int payloadType)>;

  // The next Bind picks this payload type when the answer has it.
  virtual void preferPayloadType(int payloadType) = 0;
  // "video track is not bound" while unbound.
  virtual base::Error WriteFrame(std::span<const uint8_t> accessUnit, base::SteadyTime capturedAt) = 0;
  // Padding-only packets for a probe; fails before any media on this binding.
  virtual base::Error WritePadding(int packets) = 0;
  // Bound and media sent on this binding.
  virtual bool hasMedia() = 0;
};

// ---------------------------------------------------------------------------
// Measurement

// Stage timings of one session; safe from any thread.
class Measurement {
 public:
  virtual ~Measurement() = default;
  // "failed" is final.
  virtual void setHealth(const std::string& health) = 0;
  virtual std::string health() = 0;
  virtual void submitted(base::SteadyTime capturedAt, base::SteadyTime encodeAt, int64_t width,
                         int64_t height) = 0;
  // A new JSON object the caller owns and may add keys to.
  virtual base::Json snapshot() = 0;
  // The origin given at creation: probe windows are counted from it.
  virtual base::SteadyTime origin() const = 0;
};

// ---------------------------------------------------------------------------
// Estimate guard and probes

// The session's bandwidth estimate and pacer; safe from any thread.
class EstimateGuard {
 public:
  virtual ~EstimateGuard() = default;
  // Adds the congestion-control interceptor (first in the chain) and the
  // transport-wide sequence-number extension; publish gets each new estimate
  // (on a stack thread). Called once while the media engine is built.
  virtual base::Error registerWith(rtc::MediaEngine& engine, rtc::InterceptorRegistry& registry,
                                   std::function<void(int64_t)> publish) = 0;
  // One access unit handed to the video track (pipeline thread).
  virtual void noteSent(int64_t bytes, base::SteadyTime at) = 0;
  // Probes pad the video track up to the pipeline's probe ceiling (bit/s, 0:
  // no probe).
  virtual void probeWith(std::shared_ptr<VideoTrack> track, std::function<int64_t()> ceiling) = 0;
  virtual int64_t estimate() = 0;
  // How long the media waiting in the pacer takes to leave (any thread).
  virtual std::chrono::nanoseconds backlog() { return {}; }
  // Ends the probe task; the session calls it in Stop. Harmless when repeated.
  virtual void close() = 0;
};

// ---------------------------------------------------------------------------
// Pipeline

// What the session wants of the pipeline; all zero when it is made.
struct MediaSettings {
  std::optional<Codec> codec;  // nothing is captured while absent
  StreamDimensions target;     // 0 in either dimension: no limit
  int64_t framerate = 0;       // 0 keeps the rate in use
  int64_t bitrate = 0;         // 0 leaves the target to the estimate
  bool paused = false;
  bool bakeCursor = false;
  bool connected = false;
};

// Called on the pipeline's thread; each only posts to the loop.
struct PipelineCallbacks {
  std::function<void(double share)> onActivity;
  std::function<void(const std::string& health)> onHealth;
  std::function<void(const desktop::Screen& screen)> onScreen;
  std::function<void(const base::Error& err)> onFailure;  // once; isEncoderError tells which
  std::function<void(const std::string& name)> onEncoder;
  std::function<void(int64_t bytes, base::SteadyTime at)> onSent;  // may be empty
  // How long what was sent still waits to leave; may be empty.
  std::function<std::chrono::nanoseconds()> backlog;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Before start.
  virtual void wire(PipelineCallbacks callbacks) = 0;
  // Edits the settings under the pipeline's lock, then wakes it. Any thread.
  virtual void update(const std::function<void(MediaSettings&)>& fn) = 0;
  virtual MediaSettings settings() = 0;
  // Before start, once the codec is known: makes the encoder ahead, off
  // the caller's thread, for the first picture to take. Once; harmless
  // after start.
  virtual void prepare() {}
  // Once; later calls do nothing.
  virtual void start() = 0;
  // Blocks until the run task has ended when it was started; after it no
  // callback runs. Harmless when repeated.
  virtual void stop() = 0;
  // Any thread; never blocks (a pending wake absorbs another).
  virtual void requestKeyframe() = 0;
  // Any thread (the estimate publisher).
  virtual void setEstimate(int64_t bitsPerSecond) = 0;
  // Bit/s a probe may reach now; 0: no probe.
  virtual int64_t probeCeiling() = 0;
  // Totals for the measurement report.
  virtual int64_t encodeMicros() = 0;
  virtual int64_t framesEncoded() = 0;
};

struct PipelineOptions {
  desktop::Desktop* desktop = nullptr;  // borrowed
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<EncoderFactory> encoders;
  std::shared_ptr<Measurement> measure;
  base::Clock* clock = nullptr;  // null: the real clock
};

// ---------------------------------------------------------------------------
// Audio

// An open sound source: signed 16-bit stereo at 48 kHz.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills buf; gives the count of bytes.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Error Close() = 0;
};

// Offered by sources that drop audio when the reader falls behind.
class DroppedAudioSource {
 public:
  virtual ~DroppedAudioSource() = default;
  // 20 ms frames dropped since the last call.
  virtual uint16_t TakeDroppedFrames() = 0;
};

using OpenAudioFunc = std::function<base::Result<std::unique_ptr<AudioSource>>(std::stop_token cancel)>;

class AudioPipeline {
 public:
  virtual ~AudioPipeline() = default;
  // Once; later calls do nothing.
  virtual void start() = 0;
  // Blocks until the run task has ended; harmless when repeated.
  virtual void stop() = 0;
};

struct AudioPipelineOptions {
  std::shared_ptr<rtc::SampleTrack> track;
  OpenAudioFunc open;             // empty: the desktop's own sound
  std::function<bool()> allowed;  // may be empty: always allowed
  // On the audio thread; only posts to the loop.
  std::function<void(const std::string& state, const std::string& reason)> onStatus;
};

// ---------------------------------------------------------------------------
// State shared with the handlers

// The part of a session's state that the quality, display, status, cursor and
// clipboard handlers read and write. Owned by the session; touched only on
// the agent loop.
struct SessionState {
  desktop::Desktop* desktop = nullptr;  // absent in a terminal-only session
  desktop::Capabilities caps;
  bool terminalOnly = false;
  bool stopped = false;
  bool authenticated = false;
  bool connected = false;
  std::shared_ptr<Pipeline> pipe;         // null in a terminal-only session
  std::shared_ptr<EstimateGuard> guard;   // null in a terminal-only session
  std::shared_ptr<Measurement> measure;
  std::optional<Codec> codec;
  std::string encoderName;
  bool captureStarted = false;
  std::string captureHealth = "starting";
  std::string audioState, audioReason;
  std::string constraint;
  std::string qualityMode = "auto";
  std::string autoState = "idle";
  ViewerSurface viewport;
  bool viewerVisible = true;
  double visibilitySeq = 0;
  desktop::Screen screen;
  std::string matchedUnavailable;  // "", "unsupported" or "failed"
  bool cursorShapes = false;
  uint64_t lastCursorSerial = 0;
  // The highest pointer sequence number seen; the cursor ticks echo it.
  int64_t pointerLatest = -1;
  int64_t clipboardProtocol = 1;
  // The last capture that changed more than 2 % of the screen.
  base::SteadyTime layoutAt{};
};

class QualityHandler;
class DisplayHandler;
class StatusReporter;
class CursorHandler;
class ClipboardHandler;

// The session's handlers, for those that call one another; the session fills
// it once all are made.
struct HandlerSet {
  QualityHandler* quality = nullptr;
  DisplayHandler* display = nullptr;
  StatusReporter* status = nullptr;
  CursorHandler* cursor = nullptr;
  ClipboardHandler* clipboard = nullptr;
};

// What every handler may use of the session.
struct HandlerContext {
  SessionState* state = nullptr;
  // Sends on the control channel; false when not sent.
  std::function<bool(const base::Json&)> sendControl;
  // Sends on the cursor channel; false when not sent.
  std::function<bool(const base::Json&)> sendCursor;
  // Opens the cursor channel (at most once).
  std::function<void()> openCursorChannel;
  // Runs fn on the loop after the delay; gives a cancel operation.
  std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)> after;
  std::function<void(std::function<void()>)> post;
  // Ends the session ("session.failed", message, reason, log detail).
  std::function<void(const std::string& message, const std::string& reason, const std::string& detail)> fail;
  base::Clock* clock = nullptr;
  // Filled before any handler operation runs; null in a handler's own tests.
  const HandlerSet* handlers = nullptr;
  // Reads the desktop's capabilities again and acts on a change.
  std::function<void()> refreshCapabilities;
  // Bytes waiting in the control channel's send buffer; nothing while it is
  // not open.
  std::function<std::optional<uint64_t>()> controlBuffered;
  // The control channel in use, to tell a replaced one apart; null if none.
  std::function<const void*()> controlChannel;
  // Called on the loop: a read of the bytes sent on the outbound video
  // stream by the peer connection's statistics (nothing when not listed).
  // The read may block: run it off the loop.
  std::function<std::function<std::optional<int64_t>()>()> videoBytesReader;
  // Runs fn off the loop; empty: a thread of the handler's own.
  std::function<void(std::function<void()>)> work;
  // The computer as the measurement report names it.
  std::string hostOS, hostArchitecture, agentVersion;
  std::shared_ptr<EncoderFactory> encoders;
};

// "quality", "quality.set", "viewer.state" and the activity of input and
// capture.
class QualityHandler {
 public:
  virtual ~QualityHandler() = default;
  virtual void handleQuality(const base::Json& message) = 0;
  // seq: the message's "visibilitySeq" when it had one.
  virtual void setViewerVisible(bool visible, std::optional<double> seq) = 0;
  virtual void captureActivity(double share) = 0;
  virtual void noteText(const std::string& reason) = 0;
  virtual void noteMotion(const std::string& reason) = 0;
  // reason empty: no mode change, only the screen or codec moved.
  virtual void applyQuality(const std::string& reason) = 0;
};

// "display.select" and the matched display size.
class DisplayHandler {
 public:
  virtual ~DisplayHandler() = default;
  virtual void handleSelect(const base::Json& message) = 0;
  virtual void scheduleDisplayReconcile() = 0;
  virtual void reconcileDisplay() = 0;
};

// The reports to the browser and the status tick.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void startStatusUpdates() = 0;
  virtual void stopStatusUpdates() = 0;
  virtual void sendCaptureStatus() = 0;
  virtual void sendAudioStatus() = 0;
  virtual void sendQualityStatus() = 0;
  virtual void sendMeasurement() = 0;
};

// The cursor channel: positions and shapes.
class CursorHandler {
 public:
  virtual ~CursorHandler() = default;
  virtual void enableCursorChannel() = 0;
  virtual void startCursorUpdates() = 0;
  virtual void stopCursorUpdates() = 0;
  virtual void sendCursorUpdate(int64_t seq) = 0;
};

// The clipboard messages of both protocols.
class ClipboardHandler {
 public:
  virtual ~ClipboardHandler() = default;
  // "clipboard", "clipboard-begin", "clipboard-chunk", "clipboard-end" and
  // the other protocol-2 messages.
  virtual void handleClipboard(const base::Json& message) = 0;
  // "clipboard-request" (shortcut false) and "clipboard-shortcut".
  virtual void readClipboard(bool shortcut, bool cut, bool shift) = 0;
  virtual void clearClipboardIn() = 0;
  virtual void discardClipboardOut() = 0;
  // The status tick's change check.
  virtual void checkClipboard() {}
  // Takes the desktop's current clipboard serial as seen (the tick starts).
  virtual void noteClipboardSerial() {}
  // The clipboard became restricted or unavailable: the running read's
  // result is dropped and both transfers end without replies.
  virtual void clipboardUnavailable() {}
  // The session stops: both transfers end.
  virtual void stop() {}
};

// ---------------------------------------------------------------------------
// Factories

struct MediaParts {
  std::function<std::shared_ptr<VideoTrack>(VideoTrack::BindFunc onBind)> newVideoTrack;
  std::function<std::shared_ptr<Measurement>(base::SteadyTime origin, base::Clock& clock)> newMeasurement;
  // estimate and pacer start at the given rate.
  std::function<std::shared_ptr<EstimateGuard>(int64_t initialBitsPerSecond, base::Clock& clock)> newGuard;
  std::function<std::shared_ptr<Pipeline>(PipelineOptions options)> newPipeline;
  std::function<std::shared_ptr<AudioPipeline>(AudioPipelineOptions options)> newAudioPipeline;
  std::function<std::unique_ptr<QualityHandler>(HandlerContext)> newQuality;
  std::function<std::unique_ptr<DisplayHandler>(HandlerContext)> newDisplay;
  std::function<std::unique_ptr<StatusReporter>(HandlerContext)> newStatus;
  std::function<std::unique_ptr<CursorHandler>(HandlerContext)> newCursor;
  std::function<std::unique_ptr<ClipboardHandler>(HandlerContext)> newClipboard;
};

// The real parts, every factory filled.
MediaParts DefaultMediaParts();
// DefaultMediaParts' two halves: the track, measurement, guard, pipeline and
// audio pipeline (default_media.cpp), and the quality, display, status,
// cursor and clipboard handlers (default_handlers.cpp).
void addDefaultMedia(MediaParts& parts);
void addDefaultHandlers(MediaParts& parts);
// p with every empty factory replaced by an inert stand-in: a track that binds
// the preferred codec and sends nothing, a pipeline that captures nothing,
// handlers that do nothing.
MediaParts WithStandIns(MediaParts p);

}  // namespace session
