#include "internal/session/session.h"

#include <mutex>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/interceptor.h"
#include "internal/rtc/media_engine.h"
#include "internal/rtc/playout_delay.h"
#include "internal/rtc/sample_track.h"
#include "internal/session/session_internal.h"
#include "internal/transfer/controller.h"

namespace session {

namespace {

constexpr int64_t kInitialEstimate = 8'000'000;
constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1";
// The browser shows each frame once its jitter buffer (at most 100 ms) lets it
// go, instead of holding it towards a smoothed render time: that hold was
// most of a screen change's way to the viewer's eyes.
constexpr rtc::PlayoutDelay kPlayoutDelay{std::chrono::milliseconds(0), std::chrono::milliseconds(100)};

// The format line of a video codec: only the parameters the browser needs,
// in a fixed order.
std::string videoFmtp(const Codec& codec) {
  static const char* const kKeys[] = {"level-asymmetry-allowed", "packetization-mode", "profile-level-id",
                                      "profile-id"};
  std::string out;
  for (const char* key : kKeys) {
    auto it = codec.Parameters.find(key);
    if (it == codec.Parameters.end()) continue;
    if (!out.empty()) out += ";";
    out += std::string(key) + "=" + it->second;
  }
  return out;
}

std::vector<rtc::RtcpFeedback> videoFeedback() {
  return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
}

bool isKeyframeRequest(const rtc::RtcpPacket& p) {
  return std::holds_alternative<rtc::PictureLossIndication>(p) ||
         std::holds_alternative<rtc::FullIntraRequest>(p);
}

const char* packetKindName(const rtc::RtcpPacket& p) {
  return std::holds_alternative<rtc::PictureLossIndication>(p) ? "*rtcp.PictureLossIndication"
                                                               : "*rtcp.FullIntraRequest";
}

}  // namespace

Session::Session(Options options)
    : opts(std::move(options)),
      clock(opts.Clock ? *opts.Clock : base::RealClock()),
      desktop(opts.Desktop) {
  // Everything the session starts posts through this gate, and Stop shuts
  // it: a connection still closing in the background, or a pipeline thread
  // on its way out, must not reach a loop that may be gone by then.
  struct PostGate {
    std::mutex mu;
    PostFunc post;  // guarded by mu; empty once shut
  };
  auto gate = std::make_shared<PostGate>();
  gate->post = std::move(opts.Post);
  opts.Post = [gate](std::function<void()> fn) {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lock(gate->mu);
    if (gate->post) {
      gate->post(std::move(fn));
    } else {
      dropped = std::move(fn);
    }
  };
  shutPosts = [gate] {
    std::lock_guard lock(gate->mu);
    gate->post = nullptr;
  };
  MediaParts given = opts.Parts;
  MediaParts defaults = DefaultMediaParts();
  // Each part: the options' own, else the default, else the stand-in.
  auto pick = [](auto& mine, auto& fallback) {
    if (!mine) mine = fallback;
  };
  pick(given.newVideoTrack, defaults.newVideoTrack);
  pick(given.newMeasurement, defaults.newMeasurement);
  pick(given.newGuard, defaults.newGuard);
  pick(given.newPipeline, defaults.newPipeline);
  pick(given.newAudioPipeline, defaults.newAudioPipeline);
  pick(given.newQuality, defaults.newQuality);
  pick(given.newDisplay, defaults.newDisplay);
  pick(given.newStatus, defaults.newStatus);
  pick(given.newCursor, defaults.newCursor);
  pick(given.newClipboard, defaults.newClipboard);
  parts = WithStandIns(std::move(given));

  st.desktop = desktop;
  st.terminalOnly = opts.TerminalOnly;
  st.viewport = ParseSurface(opts.Surface);
  st.measure = parts.newMeasurement(clock.Now(), clock);
  if (!opts.TerminalOnly) st.guard = parts.newGuard(kInitialEstimate, clock);
  pipeSlot = std::make_shared<PipeSlot>();
}

Session::~Session() {
  // The reader threads end once the peer connection is closed.
  if (peer && !st.stopped) peer->Close();
}

std::shared_ptr<Session> New(Options options) {
  std::shared_ptr<Session> s(new Session(std::move(options)));
  HandlerContext ctx = s->handlerContext();
  s->quality = s->parts.newQuality(ctx);
  s->display = s->parts.newDisplay(ctx);
  s->status = s->parts.newStatus(ctx);
  s->cursorHandler = s->parts.newCursor(ctx);
  s->clipboard = s->parts.newClipboard(ctx);
  s->handlerSet = {s->quality.get(), s->display.get(), s->status.get(), s->cursorHandler.get(),
                   s->clipboard.get()};
  return s;
}

HandlerContext Session::handlerContext() {
  HandlerContext ctx;
  ctx.state = &st;
  ctx.clock = &clock;
  std::weak_ptr<Session> weak = weak_from_this();
  ctx.sendControl = [weak](const base::Json& m) {
    auto s = weak.lock();
    return s && s->sendJSON(s->control, m);
  };
  ctx.sendCursor = [weak](const base::Json& m) {
    auto s = weak.lock();
    return s && s->sendJSON(s->cursor, m);
  };
  ctx.openCursorChannel = [weak] {
    auto s = weak.lock();
    if (!s || s->st.stopped || s->cursor || !s->peer) return;
    rtc::DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    s->cursor = s->channel(kCursorLabel, init);
  };
  ctx.post = opts.Post;
  ctx.after = [weak, after = opts.After](std::chrono::nanoseconds d, std::function<void()> fn) {
    return after(d, [weak, fn = std::move(fn)] {
      auto s = weak.lock();
      if (s && !s->st.stopped) fn();
    });
  };
  ctx.fail = [weak](const std::string& message, const std::string& reason, const std::string& detail) {
    if (auto s = weak.lock()) s->finish("session.failed", message, reason, detail);
  };
  ctx.handlers = &handlerSet;
  ctx.refreshCapabilities = [weak] {
    if (auto s = weak.lock()) s->refreshCapabilities();
  };
  ctx.controlBuffered = [weak]() -> std::optional<uint64_t> {
    auto s = weak.lock();
    if (!s || !s->control || !s->control->IsOpen()) return std::nullopt;
    return s->control->BufferedAmount();
  };
  ctx.controlChannel = [weak]() -> const void* {
    auto s = weak.lock();
    return s ? s->control.get() : nullptr;
  };
  ctx.videoBytesReader = [weak]() -> std::function<std::optional<int64_t>()> {
    auto s = weak.lock();
    std::weak_ptr<Peer> peer = s ? s->peer : nullptr;
    return [peer]() -> std::optional<int64_t> {
      auto p = peer.lock();
      if (!p) return std::nullopt;
      for (const rtc::OutboundRtpStats& o : p->OutboundRtp()) {
        if (o.kind == "video") return static_cast<int64_t>(o.bytesSent);
      }
      return std::nullopt;
    };
  };
  ctx.hostOS = opts.Host.OS;
  ctx.hostArchitecture = opts.Host.Architecture;
  ctx.agentVersion = opts.Host.AgentVersion;
  ctx.encoders = opts.Encoders;
  return ctx;
}

void Session::failNegotiation(const std::string& detail) {
  finish("session.failed", kNegotiationFailedMessage, "negotiation-failed", detail);
}

base::Result<PeerSetup> Session::newAPI() {
  PeerSetup setup;
  setup.engine = std::make_shared<rtc::MediaEngine>();
  setup.interceptors = std::make_shared<rtc::InterceptorRegistry>();
  if (!opts.TerminalOnly) {
    rtc::MediaEngine& engine = *setup.engine;
    RETURN_IF_ERROR(engine.RegisterCodec({{"audio/opus", 48000, 2, kOpusFmtp, {}}, 111}, rtc::MediaKind::kAudio));
    std::vector<Codec> codecs = opts.Encoders->Codecs();
    for (size_t i = 0; i < codecs.size(); i++) {
      rtc::RtpCodecParameters p{{"video/" + codecs[i].Name, 90000, 0, videoFmtp(codecs[i]), videoFeedback()},
                                static_cast<uint8_t>(102 + 2 * i)};
      RETURN_IF_ERROR(engine.RegisterCodec(p, rtc::MediaKind::kVideo));
    }
    std::shared_ptr<PipeSlot> slot = pipeSlot;
    RETURN_IF_ERROR(st.guard->registerWith(engine, *setup.interceptors, [slot](int64_t estimate) {
      if (auto pipe = slot->get()) pipe->setEstimate(estimate);
    }));
    RETURN_IF_ERROR(rtc::RegisterDefaultInterceptors(engine, *setup.interceptors));
    RETURN_IF_ERROR(rtc::ConfigurePlayoutDelay(engine, *setup.interceptors, kPlayoutDelay));
  } else {
    setup.engine = nullptr;
    setup.interceptors = nullptr;
  }
  setup.settings = iceSettings(opts.IceTransportPolicy != "all");
  return setup;
}

rtc::Settings Session::iceSettings(bool relay) const {
  rtc::Settings s;
  s.iceDisconnectedTimeout = std::chrono::seconds(4);
  s.iceFailedTimeout = std::chrono::seconds(20);
  s.iceKeepAliveInterval = std::chrono::seconds(1);
  s.sctpMaxRetransmissionTimeout = std::chrono::seconds(3);
  if (relay) s.relayAcceptanceMinWait = std::chrono::milliseconds(0);
  s.turnTrustFile = opts.TurnTrustFile;
  return s;
}

void Session::Start() {
  if (started || st.stopped) return;
  // An owner that lets go of the session in OnEnd must not free it under us.
  std::shared_ptr<Session> self = weak_from_this().lock();
  started = true;
  std::weak_ptr<Session> weak = weak_from_this();

  // 1. What this session can show at all.
  if (!opts.TerminalOnly) {
    // A session without a desktop can't show a screen.
    if (desktop) st.caps = desktop->Capabilities();
    if (!desktop || !st.caps.Screen) {
      std::string message = st.caps.Problem;
      if (message.empty()) {
        message = st.caps.Session == "windows"
                      ? "Tavilo couldn't show this PC's screen. Check that someone is signed in to Windows on it, "
                        "then connect again."
                      : "Tavilo couldn't find this computer's desktop. Sign in to its desktop, then connect again "
                        "from the browser.";
      }
      finish("session.failed", message, "capture-unavailable", "desktop has no readable screen");
      return;
    }
    if (!opts.Encoders || opts.Encoders->Codecs().empty()) {
      finish("session.failed",
             "This computer can't encode video for the browser. Install libvpx on it (the libvpx12 or libvpx9 "
             "package on Ubuntu), then connect again.",
             "capture-start-failed", "no NVENC and no libvpx");
      return;
    }
  } else if (!opts.Terminal && !opts.NewTerminalTransport) {
    finish("session.failed", "Terminal access is unavailable on this computer.", "terminal-unavailable",
           "terminal-only session has no user terminal manager");
    return;
  }
  // 2.
  if (opts.IceServers.empty()) {
    failNegotiation("no approved TURN server");
    return;
  }
  // 3.
  auto setup = newAPI();
  if (!setup.ok()) {
    failNegotiation(base::Sprintf("media engine: %v", setup.error()));
    return;
  }
  // 4.
  rtc::Configuration config;
  for (const IceServer& s : opts.IceServers) config.iceServers.push_back({s.URLs, s.Username, s.Credential});
  config.iceTransportPolicy =
      opts.IceTransportPolicy == "all" ? rtc::IceTransportPolicy::kAll : rtc::IceTransportPolicy::kRelay;
  config.bundlePolicy = rtc::BundlePolicy::kMaxBundle;
  config.rtcpMuxPolicy = rtc::RtcpMuxPolicy::kRequire;
  if (!opts.Stack) opts.Stack = NewRtcStack(clock);
  auto made = opts.Stack->NewPeer(*setup, config);
  if (!made.ok()) {
    failNegotiation(base::Sprintf("peer connection: %v", made.error()));
    return;
  }
  peer = *made;
  std::weak_ptr<Peer> weakPeer = peer;
  // 5. Stack callbacks carry their peer connection; a late one is dropped.
  peer->OnICECandidate([weak, weakPeer, post = opts.Post](const rtc::IceCandidateInit& c) {
    post([weak, weakPeer, c] {
      auto s = weak.lock();
      if (s) s->localCandidate(weakPeer.lock(), c);
    });
  });
  peer->OnICEConnectionStateChange([weak, weakPeer, post = opts.Post](rtc::IceConnectionState state) {
    post([weak, weakPeer, state] {
      if (auto s = weak.lock()) s->iceStateChanged(weakPeer.lock(), state);
    });
  });
  peer->OnConnectionStateChange([weak, weakPeer, post = opts.Post](rtc::PeerConnectionState state) {
    if (state != rtc::PeerConnectionState::kConnected) return;
    post([weak, weakPeer, state] {
      if (auto s = weak.lock()) s->peerStateChanged(weakPeer.lock(), state);
    });
  });

  // 6. Media of a desktop session.
  if (!opts.TerminalOnly) {
    std::shared_ptr<PipeSlot> slot = pipeSlot;
    track = parts.newVideoTrack([slot](const std::string& mime, const std::string& fmtp, int pt) {
      base::Logf("video bound to %s %s (payload type %d)", mime, fmtp, pt);
      if (auto pipe = slot->get()) pipe->requestKeyframe();
    });
    auto videoSender = peer->AddTrack(track);
    if (!videoSender.ok()) {
      failNegotiation(base::Sprintf("video transceiver: %v", videoSender.error()));
      return;
    }
    PipelineOptions po;
    po.desktop = desktop;
    po.track = track;
    po.encoders = opts.Encoders;
    po.measure = st.measure;
    po.clock = &clock;
    st.pipe = parts.newPipeline(po);
    st.pipe->setEstimate(kInitialEstimate);
    slot->set(st.pipe);
    std::weak_ptr<Pipeline> weakPipe = st.pipe;
    st.guard->probeWith(track, [weakPipe]() -> int64_t {
      auto p = weakPipe.lock();
      return p ? p->probeCeiling() : 0;
    });
    st.pipe->update([](MediaSettings& m) {
      m.bakeCursor = true;
      m.framerate = 30;
    });
    wirePipeline(st.pipe);
    readRTCPThread = std::jthread([reader = *videoSender, pipe = st.pipe] {
      for (;;) {
        auto batch = reader->ReadRTCP();
        if (!batch.ok()) return;
        for (const auto& p : *batch) {
          if (!isKeyframeRequest(p)) continue;
          if (debugMedia()) base::Logf("keyframe requested by %s", packetKindName(p));
          pipe->requestKeyframe();
        }
      }
    });

    audioTrack = std::make_shared<rtc::SampleTrack>(rtc::RtpCodecCapability{"audio/opus", 48000, 2, kOpusFmtp, {}},
                                                    "audio0", "tavilo");
    auto audioSender = peer->AddTrack(audioTrack);
    if (!audioSender.ok()) {
      failNegotiation(base::Sprintf("audio transceiver: %v", audioSender.error()));
      return;
    }
    AudioPipelineOptions ao;
    ao.track = audioTrack;
    ao.open = opts.OpenAudio;
    ao.allowed = opts.AudioAllowed;
    ao.onStatus = [weak, post = opts.Post](const std::string& state, const std::string& reason) {
      post([weak, state, reason] {
        auto s = weak.lock();
        if (!s || s->st.stopped || !s->audio) return;
        s->st.audioState = state;
        s->st.audioReason = reason;
        s->status->sendAudioStatus();
      });
    };
    audio = parts.newAudioPipeline(std::move(ao));
    drainRTCPThread = std::jthread([reader = *audioSender] {
      while (reader->ReadRTCP().ok()) {
      }
    });
  }

  // 7. The two session timers.
  cancelDeadline = opts.After(std::chrono::hours(10), [weak] {
    if (auto s = weak.lock()) {
      s->cancelDeadline = nullptr;
      s->finish("session.expired",
                "The session ended after its 10-hour limit. Reconnect from the browser to keep going.",
                "duration-limit", "");
    }
  });
  identityDeadline = clock.Now() + kIdentityWindow;
  identityExpiresWall = clock.WallNow() + kIdentityWindow;
  cancelIdentity = opts.After(kIdentityWindow, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->cancelIdentity = nullptr;
    if (s->st.authenticated) return;
    s->finish("session.failed", "The browser did not verify this computer in time. Connect again to retry.",
              "identity-expired", "identity was not accepted within five minutes");
  });

  // 8. Data channels.
  rtc::DataChannelInit reliable;
  rtc::DataChannelInit lossy;
  lossy.ordered = false;
  lossy.maxRetransmits = 0;
  control = channel(kControlLabel, reliable);
  terminal = channel(kTerminalLabel, reliable);
  if (!opts.TerminalOnly) {
    pointer = channel(kPointerLabel, lossy);
    files = channel(kFilesLabel, reliable);
  }
  if (!control || !terminal || (!opts.TerminalOnly && (!pointer || !files))) {
    failNegotiation("data channel creation failed");
    return;
  }

  // 9. File transport.
  if (!opts.TerminalOnly) {
    std::shared_ptr<Channel> filesChannel = files;
    auto sendJSONOnFiles = [filesChannel](const base::Json& m) { return channelSendJSON(filesChannel, m); };
    auto sendBinaryOnFiles = [filesChannel](std::string_view b) { return channelSendBinary(filesChannel, b); };
    if (opts.NewFileTransport) transfers = opts.NewFileTransport(sendJSONOnFiles, sendBinaryOnFiles, opts.Post);
    if (!transfers) {
      transfer::ControllerOptions co;
      co.Directory = opts.TransferDirectory;
      co.DisplayDirectory = opts.TransferDisplay;
      co.PickFile = opts.PickFile;
      co.PickFiles = opts.PickFiles;
      co.SendJSON = sendJSONOnFiles;
      co.SendBinary = sendBinaryOnFiles;
      co.After = opts.After;
      transfers = opts.NewController ? opts.NewController(std::move(co))
                                     : std::make_unique<transfer::Controller>(std::move(co));
    }
    if (transfers) transfers->SetRestricted(st.caps.Restricted);
  }

  // 10. Terminal transport.
  // The send and busy rules may run on any thread: they touch only the channel.
  std::shared_ptr<Channel> term = terminal;
  auto send = [term](const base::Json& m) {
    return term->BufferedAmount() < kTerminalDropBytes && channelSendJSON(term, m);
  };
  // Consoles report from their own threads: the session is reached only on
  // the loop, never locked or ended from a console thread.
  auto signal = [weak, post = opts.Post](const base::Json& m) {
    post([weak, m] {
      auto s = weak.lock();
      if (s && !s->st.stopped) s->sendTerminalSignal(m);
    });
  };
  if (opts.Terminal) {
    terminal::ConnectionOptions co;
    co.sessionID = opts.SessionID;
    co.send = send;
    co.signal = signal;
    co.busy = [term] { return term->IsOpen() && term->BufferedAmount() >= kTerminalBusyBytes; };
    terminalConnection = opts.Terminal->Connect(std::move(co));
  } else if (opts.NewTerminalTransport) {
    terminalConnection = opts.NewTerminalTransport(send, signal, opts.Post, opts.SessionID);
  }

  // 11, 12.
  if (!opts.TerminalOnly) prepareInitialDisplay();
  if (debugMedia()) {
    base::Logf("viewer surface {Width:%d Height:%d Fit:%s Display:%s CSSWidth:%d CSSHeight:%d DevicePixelRatio:%v}; "
               "matched unavailable %q; screen {Width:%d Height:%d Name:%s Resized:%t Scale:%d}",
               st.viewport.Width, st.viewport.Height, st.viewport.Fit, st.viewport.Display, st.viewport.CSSWidth,
               st.viewport.CSSHeight, st.viewport.DevicePixelRatio, st.matchedUnavailable, st.screen.Width,
               st.screen.Height, st.screen.Name, st.screen.Resized, st.screen.Scale);
  }
  // 13.
  createOffer();
}

std::shared_ptr<Channel> Session::channel(const std::string& label, const rtc::DataChannelInit& init) {
  auto made = peer->CreateDataChannel(label, init);
  if (!made.ok()) {
    base::Logf("data channel %s: %v", label, made.error());
    return nullptr;
  }
  std::shared_ptr<Channel> ch = *made;
  std::weak_ptr<Session> weak = weak_from_this();
  std::weak_ptr<Channel> weakCh = ch;
  PostFunc post = opts.Post;
  ch->OnOpen([weak, weakCh, post] {
    post([weak, weakCh] {
      auto s = weak.lock();
      auto c = weakCh.lock();
      if (s && c) s->channelOpened(c);
    });
  });
  ch->OnClose([weak, weakCh, post] {
    post([weak, weakCh] {
      auto s = weak.lock();
      auto c = weakCh.lock();
      if (s && c) s->channelClosed(c);
    });
  });
  ch->OnMessage([weak, weakCh, post](bool isText, std::string data) {
    post([weak, weakCh, isText, data = std::move(data)] {
      auto s = weak.lock();
      auto c = weakCh.lock();
      if (s && c && !s->st.stopped) s->receive(c, isText, data);
    });
  });
  return ch;
}

void Session::wirePipeline(const std::shared_ptr<Pipeline>& pipe) {
  std::weak_ptr<Session> weak = weak_from_this();
  std::weak_ptr<Pipeline> weakPipe = pipe;
  PostFunc post = opts.Post;
  // Each callback runs on the pipeline's thread and only posts.
  auto current = [weak, weakPipe]() -> std::shared_ptr<Session> {
    auto s = weak.lock();
    auto p = weakPipe.lock();
    if (!s || !p || s->st.pipe != p) return nullptr;
    return s;
  };
  PipelineCallbacks cb;
  cb.onActivity = [post, current](double share) {
    post([current, share] {
      auto s = current();
      if (s && !s->st.stopped) s->quality->captureActivity(share);
    });
  };
  cb.onHealth = [post, current](const std::string& health) {
    post([current, health] {
      auto s = current();
      if (!s || s->st.stopped) return;
      s->st.captureHealth = health;
      if (health != "failed" && health != "stopped") s->status->sendCaptureStatus();
    });
  };
  cb.onScreen = [post, current](const desktop::Screen& screen) {
    post([current, screen] {
      auto s = current();
      if (!s || s->st.stopped || s->st.screen == screen) return;
      s->st.screen = screen;
      s->st.lastCursorSerial = 0;
      s->quality->applyQuality("");
      s->requestKeyframe();
      s->status->sendCaptureStatus();
    });
  };
  cb.onFailure = [post, current](const base::Error& err) {
    post([current, err] {
      // finish ignores a stopped session.
      auto s = current();
      if (!s) return;
      if (isEncoderError(err)) {
        s->finish("session.failed", "This computer's video encoder failed. Connect again from the browser.",
                  "encoder-failed", base::Sprintf("encoder failed: %v", err));
      } else {
        s->finish("session.failed",
                  "Tavilo couldn't show this computer's screen. Check that its desktop is still signed in, then "
                  "connect again from the browser.",
                  "capture-stopped", base::Sprintf("capture or encode failed: %v", err));
      }
    });
  };
  cb.onEncoder = [post, current](const std::string& name) {
    post([current, name] {
      if (auto s = current()) s->st.encoderName = name;
    });
  };
  if (auto guard = st.guard) {
    std::weak_ptr<EstimateGuard> weakGuard = guard;
    cb.onSent = [weakGuard](int64_t bytes, base::SteadyTime at) {
      if (auto g = weakGuard.lock()) g->noteSent(bytes, at);
    };
    cb.backlog = [weakGuard] {
      auto g = weakGuard.lock();
      return g ? g->backlog() : std::chrono::nanoseconds(0);
    };
  }
  pipe->wire(std::move(cb));
}

void Session::prepareInitialDisplay() {
  if (st.viewport.Matched().ok) {
    if (!st.caps.Resizable) {
      st.matchedUnavailable = "unsupported";
    } else if (resizeMatched()) {
      st.matchedUnavailable = "failed";
    }
  }
  st.screen = desktop->Screen();
}

base::Error Session::resizeMatched() {
  auto m = st.viewport.Matched();
  base::Error err = desktop->Resize(static_cast<int>(m.width), static_cast<int>(m.height));
  if (err) base::Logf("matched desktop %dx%d: %v", m.width, m.height, err);
  return err;
}

void Session::sendTerminalSignal(const base::Json& message) {
  if (OnTerminalSignal) {
    OnTerminalSignal(message);
  } else if (OnSignal) {
    OnSignal(message);
  }
}

}  // namespace session
