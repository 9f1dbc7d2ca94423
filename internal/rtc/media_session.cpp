/*
 * Carries RTP from local tracks out to the peer, and RTCP both ways, for one connection. AddTrack
 * makes transceivers, OfferSections describes them, and ApplyAnswer turns the accepted ones into
 * bindings whose writers lead through the interceptor chain down to sendRtp, which encrypts and
 * hands the packet to DTLS. Sending returns an error until OnSecureTransport has installed the
 * SRTP session. Incoming RTCP passes from OnPacket to the chain and then into the queues of the
 * senders it names, where ReadRTCP waits. A ticker thread started by Create runs the chain's
 * timers until OnClose joins it.
 */
#include "internal/rtc/media_session.h"

#include <random>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/dtls_transport.h"

namespace rtc {

const base::Error ErrSenderClosed = base::Error::New("rtp sender is closed");

namespace {

// Bound on what one sender holds for a slow or absent reader. With 64 batches waiting, the next
// one pushes out the oldest, so the reader gets recent feedback and memory stays limited.
constexpr size_t kMaxQueuedBatches = 64;
// The ticker's sleep when no interceptor has timer work; wakers end it sooner.
constexpr auto kLongestTickWait = std::chrono::hours(1);

// Adapts the function that the chain returns to the writer interface a track expects in its
// context.
class ChainWriter : public TrackLocalWriter {
 public:
  explicit ChainWriter(RtpWriteFn fn) : fn_(std::move(fn)) {}
  base::Error WriteRTP(const RtpHeader& h, std::span<const uint8_t> payload) override { return fn_(h, payload); }

 private:
  RtpWriteFn fn_;
};

// Draws from one generator shared by the whole process, hence the static mutex. Zero is redrawn,
// so a caller can rely on a nonzero SSRC.
uint32_t randomSsrc() {
  static std::mt19937 rng(std::random_device{}());
  static std::mutex mu;
  std::lock_guard lock(mu);
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(rng());
  return v;
}

// Gives the part after the slash, as SDP's rtpmap names a codec: "video/VP8" becomes "VP8". A name
// without a slash comes back whole.
std::string encodingName(const std::string& mime) {
  auto slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

}  // namespace

// Blocks until a batch arrives or the sender closes. Close wins over queued data: once closed_ is
// set the result is ErrSenderClosed, and Close has emptied the queue anyway.
base::Result<std::vector<RtcpPacket>> RtpSender::ReadRTCP() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return ErrSenderClosed;
  auto batch = std::move(queue_.front());
  queue_.pop_front();
  return batch;
}

uint64_t RtpSender::DroppedBatches() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Runs on the thread that brought the packet in, so it doesn't wait for a reader. After Close the
// batch is discarded without being counted in dropped_.
void RtpSender::Deliver(std::vector<RtcpPacket> batch) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kMaxQueuedBatches) {
      queue_.pop_front();
      dropped_++;
    }
    queue_.push_back(std::move(batch));
  }
  // One batch can satisfy one reader, so a single wake-up is enough; Close wakes them all because
  // each has to return.
  cv_.notify_one();
}

void RtpSender::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

// What one negotiated track needs for its lifetime. The ctx given to Bind is kept because OnClose
// passes the same one to Unbind.
struct MediaSession::Binding {
  std::shared_ptr<RtpTransceiver> transceiver;
  TrackLocalContext ctx;
  StreamInfo info;
};

base::Result<std::shared_ptr<MediaSession>> MediaSession::Create(std::shared_ptr<MediaEngine> engine,
                                                                 const std::shared_ptr<InterceptorRegistry>& registry,
                                                                 base::Clock& clock) {
  if (!engine) return base::Errorf("media session needs a media engine");
  std::shared_ptr<InterceptorChain> chain;
  if (registry) {
    // A registry that fails to build ends Create here, before a thread exists. Without a registry
    // the chain is empty and packets go straight from the track to sendRtp.
    ASSIGN_OR_RETURN(chain, registry->Build(clock));
  } else {
    chain = std::make_shared<InterceptorChain>(std::vector<std::shared_ptr<Interceptor>>{});
  }
  std::shared_ptr<MediaSession> s(new MediaSession(std::move(engine), chain, clock));
  // The chain is owned by the session, so its callbacks hold weak references; strong ones would
  // form a cycle and the destructor would not run.
  std::weak_ptr<MediaSession> weak = s;
  chain->BindRtcpWriter([weak](std::span<const RtcpPacket> pkts) {
    auto self = weak.lock();
    return self ? self->sendRtcp(pkts) : base::Errorf("media session is gone");
  });
  chain->BindTickWaker([weak] {
    if (auto self = weak.lock()) self->wakeTicker();
  });
  // Started last, since tick may write RTCP or be woken as soon as it runs. It holds a raw pointer
  // so that the thread doesn't keep the session alive; OnClose joins it before the members go
  // away.
  s->ticker_ = std::jthread([raw = s.get()] { raw->tick(); });
  return s;
}

MediaSession::MediaSession(std::shared_ptr<MediaEngine> engine, std::shared_ptr<InterceptorChain> chain,
                           base::Clock& clock)
    : engine_(std::move(engine)), chain_(std::move(chain)), clock_(clock) {}

// Covers a session dropped without a close; after an earlier OnClose this returns at the closed_
// check.
MediaSession::~MediaSession() { OnClose(); }

base::Result<std::shared_ptr<RtpTransceiver>> MediaSession::AddTrack(std::shared_ptr<TrackLocal> track) {
  if (!track) return base::Errorf("add track: no track");
  std::lock_guard lock(mu_);
  if (closed_) return base::Errorf("add track: connection is closed");
  MediaKind kind = track->Kind();
  if (engine_->Codecs(kind).empty()) return base::Errorf("add track: no %s codec is registered", MediaKindName(kind));
  // Transceivers are not removed, so the count makes each mid unique across both kinds: video
  // added first gets "v0", audio added next gets "a1".
  std::string mid = base::Sprintf("%s%d", kind == MediaKind::kAudio ? "a" : "v", transceivers_.size());
  auto t = std::make_shared<RtpTransceiver>(mid, kind, randomSsrc(), std::move(track));
  transceivers_.push_back(t);
  return t;
}

std::vector<MediaSectionOffer> MediaSession::OfferSections() {
  std::lock_guard lock(mu_);
  std::vector<MediaSectionOffer> out;
  for (const auto& t : transceivers_) {
    auto codecs = engine_->Codecs(t->Kind());
    std::string s = base::Sprintf("m=%s 9 UDP/TLS/RTP/SAVPF", MediaKindName(t->Kind()));
    // Payload types appear in the engine's order, giving for example "m=video 9 UDP/TLS/RTP/SAVPF
    // 102 104".
    for (const auto& c : codecs) s += base::Sprintf(" %d", c.payloadType);
    s += "\r\na=sendonly\r\na=rtcp-rsize\r\n";
    for (const auto& e : engine_->HeaderExtensions(t->Kind())) s += base::Sprintf("a=extmap:%d %s\r\n", e.id, e.uri);
    for (const auto& c : codecs) {
      const auto& cap = c.capability;
      s += base::Sprintf("a=rtpmap:%d %s/%d", c.payloadType, encodingName(cap.mimeType), cap.clockRate);
      // Channels are written when set: opus yields "opus/48000/2", while VP8 with 0 channels
      // yields "VP8/90000".
      if (cap.channels > 0) s += base::Sprintf("/%d", cap.channels);
      s += "\r\n";
      for (const auto& fb : cap.rtcpFeedback) {
        s += base::Sprintf("a=rtcp-fb:%d %s%s\r\n", c.payloadType, fb.type,
                           fb.parameter.empty() ? "" : " " + fb.parameter);
      }
      if (!cap.sdpFmtpLine.empty()) s += base::Sprintf("a=fmtp:%d %s\r\n", c.payloadType, cap.sdpFmtpLine);
    }
    const auto& track = t->Sender()->Track();
    s += base::Sprintf("a=msid:%s %s\r\n", track->StreamID(), track->ID());
    s += base::Sprintf("a=ssrc:%d cname:%s\r\n", t->Ssrc(), track->StreamID());
    s += base::Sprintf("a=ssrc:%d msid:%s %s\r\n", t->Ssrc(), track->StreamID(), track->ID());
    out.push_back(MediaSectionOffer{t->Mid(), std::move(s)});
  }
  return out;
}

// Can run again for a later answer: transceivers already bound are skipped, and those that were
// missing, rejected or without a common codec are tried again. A failed Bind is logged and doesn't
// fail the answer, so the other tracks still get bound.
base::Error MediaSession::ApplyAnswer(const Sdp& answer) {
  std::vector<std::shared_ptr<Binding>> fresh;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Errorf("apply answer: connection is closed");
    for (const auto& t : transceivers_) {
      bool already = false;
      for (const auto& b : bindings_) already = already || b->transceiver == t;
      if (already) continue;
      const SdpMedia* m = nullptr;
      for (const auto& section : answer.media) {
        if (section.Attribute("mid") == t->Mid()) m = &section;
      }
      // Port 0 is how SDP rejects a section, so such a track stays unbound.
      if (!m || m->port == 0) continue;
      auto b = std::make_shared<Binding>();
      b->transceiver = t;
      auto ours = engine_->Codecs(t->Kind());
      // The outer loop walks the answer's formats, so codecs.front() below is the peer's first
      // choice that we also offer. Formats that aren't numbers are skipped.
      for (const auto& f : m->formats) {
        int pt = 0;
        try {
          pt = std::stoi(f);
        } catch (...) {
          continue;
        }
        for (const auto& c : ours) {
          // The number alone isn't enough: the answer's rtpmap must also give it the same encoding
          // name. If the answer lists 104 as VP8, our 102 fails on the number and our 104 is
          // taken.
          auto rm = m->rtpmaps.find(pt);
          if (c.payloadType != pt || rm == m->rtpmaps.end() ||
              !MimeTypeEqual(rm->second.encoding, encodingName(c.capability.mimeType))) {
            continue;
          }
          RtpCodecParameters p = c;
          // Feedback both sides named.
          std::vector<RtcpFeedback> kept;
          auto fbs = m->rtcpFeedback.find(pt);
          for (const auto& fb : c.capability.rtcpFeedback) {
            // Rebuilds the text form used in the answer, so {"nack", "pli"} is compared as "nack
            // pli" and {"nack", ""} as "nack".
            std::string text = fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter;
            if (fbs != m->rtcpFeedback.end() && std::find(fbs->second.begin(), fbs->second.end(), text) != fbs->second.end()) {
              kept.push_back(fb);
            }
          }
          p.capability.rtcpFeedback = kept;
          b->ctx.codecs.push_back(p);
        }
      }
      auto offered = engine_->HeaderExtensions(t->Kind());
      for (const auto& line : m->Attributes("extmap")) {
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string uri = line.substr(sp + 1);
        // Cuts off extension attributes that may follow the URI. A direction after the id does no
        // harm either, as atoi stops at the slash: "1/sendonly" gives 1.
        if (auto sp2 = uri.find(' '); sp2 != std::string::npos) uri = uri.substr(0, sp2);
        int id = std::atoi(line.substr(0, sp).c_str());
        for (const auto& e : offered) {
          // The id stored is the one from the answer, not ours, because the peer will read packets
          // by it.
          if (e.uri == uri && id > 0 && id < 256) b->ctx.headerExtensions.push_back({uri, id});
        }
      }
      if (b->ctx.codecs.empty()) continue;
      b->ctx.id = t->Mid();
      b->ctx.ssrc = t->Ssrc();
      const auto& first = b->ctx.codecs.front();
      b->info = StreamInfo{.id = t->Mid(), .ssrc = t->Ssrc(), .payloadType = first.payloadType, .kind = t->Kind(),
                           .mimeType = first.capability.mimeType, .clockRate = first.capability.clockRate,
                           .channels = first.capability.channels, .sdpFmtpLine = first.capability.sdpFmtpLine,
                           .headerExtensions = b->ctx.headerExtensions, .rtcpFeedback = first.capability.rtcpFeedback,
                           .cname = t->Sender()->Track()->StreamID()};
      // The binding owns the writer, which owns this function, and the session owns the binding,
      // so a strong reference would again be a cycle. A track that writes after the session is
      // gone gets an error.
      std::weak_ptr<MediaSession> weak = weak_from_this();
      MediaKind kind = t->Kind();
      RtpWriteFn bottom = [weak, kind](const RtpHeader& h, std::span<const uint8_t> p) {
        auto self = weak.lock();
        return self ? self->sendRtp(h, p, kind) : base::Errorf("media session is gone");
      };
      b->ctx.writer = std::make_shared<ChainWriter>(chain_->BindLocalStream(b->info, std::move(bottom)));
      bindings_.push_back(b);
      fresh.push_back(b);
    }
  }
  // Bind with no lock of ours held: tracks write under their own locks.
  for (const auto& b : fresh) {
    // The binding is already in bindings_ at this point, so an OnClose that follows will unbind
    // it.
    auto bound = b->transceiver->Sender()->Track()->Bind(b->ctx);
    if (!bound.ok()) {
      base::Logf("bind %s track %s: %s", MediaKindName(b->transceiver->Kind()), b->transceiver->Sender()->Track()->ID(),
                 bound.error().Text());
    }
  }
  return {};
}

// When the key export or the SRTP setup fails, srtp_ stays as it was; on a new session that means
// each send reports "media is not connected".
void MediaSession::OnSecureTransport(DtlsTransport& dtls) {
  int profile = dtls.SrtpProfile();
  auto km = dtls.ExportKeyingMaterial("EXTRACTOR-dtls_srtp", SrtpKeyingLength(profile));
  if (!km.ok()) {
    base::Logf("srtp keys: %s", km.error().Text());
    return;
  }
  auto srtp = SrtpSession::Create(profile, *km, dtls.Role() == DtlsRole::kClient);
  // Overwrites the exported keying material before the result is checked, so the failure path
  // clears it too.
  std::fill(km->begin(), km->end(), 0);
  if (!srtp.ok()) {
    base::Logf("srtp: %s", srtp.error().Text());
    return;
  }
  std::lock_guard lock(sendMu_);
  srtp_ = std::move(*srtp);
  dtls_ = &dtls;
}

void MediaSession::SetSendFilter(std::function<bool(const RtpHeader&)> filter) {
  std::lock_guard lock(sendMu_);
  sendFilter_ = std::move(filter);
}

// Bottom of the chain. sendMu_ is held from encryption through SendMedia, so packets leave in the
// order they were sealed and OnClose can't clear dtls_ during a send. Take sendMu_ before
// statsMu_, as here.
base::Error MediaSession::sendRtp(const RtpHeader& h, std::span<const uint8_t> payload, MediaKind kind) {
  std::lock_guard lock(sendMu_);
  if (!srtp_ || !dtls_) return base::Errorf("media is not connected");
  // A filtered packet looks like success to the caller but isn't counted in the stats.
  if (sendFilter_ && !sendFilter_(h)) return {};
  ASSIGN_OR_RETURN(Bytes sealed, srtp_->ProtectRtp(MarshalRtp(h, payload)));
  if (!dtls_->SendMedia(sealed)) return base::Errorf("rtp packet was dropped by the transport");
  std::lock_guard stats(statsMu_);
  auto& o = outbound_[h.ssrc];
  o.kind = MediaKindName(kind);
  o.ssrc = h.ssrc;
  o.packetsSent++;
  // Counts payload bytes without the RTP header or the SRTP overhead.
  o.bytesSent += payload.size();
  return {};
}

base::Error MediaSession::sendRtcp(std::span<const RtcpPacket> packets) {
  if (packets.empty()) return {};
  std::lock_guard lock(sendMu_);
  if (!srtp_ || !dtls_) return base::Errorf("media is not connected");
  ASSIGN_OR_RETURN(Bytes sealed, srtp_->ProtectRtcp(MarshalRtcp(packets)));
  if (!dtls_->SendMedia(sealed)) return base::Errorf("rtcp packet was dropped by the transport");
  return {};
}

void MediaSession::OnPacket(ByteView packet) {
  SrtpSession* srtp;
  {
    std::lock_guard lock(sendMu_);
    srtp = srtp_.get();
  }
  if (!srtp || !LooksLikeRtcp(packet)) return;  // send-only: incoming RTP is not ours to read
  auto plain = srtp->UnprotectRtcp(packet);
  if (!plain.ok()) return;
  auto batch = ParseRtcp(*plain);
  if (!batch.ok()) return;
  // The chain sees the whole batch, before the senders and even when it names none of our SSRCs.
  chain_->OnRtcp(*batch, clock_.Now());
  std::vector<std::shared_ptr<RtpTransceiver>> ts;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ isn't held while batches are delivered.
    ts = transceivers_;
  }
  for (const auto& t : ts) {
    std::vector<RtcpPacket> mine;
    for (const auto& p : *batch) {
      // A packet may name several SSRCs, and then each matching sender gets its own copy.
      auto dst = RtcpDestinationSsrcs(p);
      if (std::find(dst.begin(), dst.end(), t->Ssrc()) != dst.end()) mine.push_back(p);
    }
    if (!mine.empty()) t->Sender()->Deliver(std::move(mine));
  }
}

void MediaSession::FillStats(StatsReport& report) {
  std::lock_guard lock(statsMu_);
  // A track shows up here once its first packet has been sent.
  for (const auto& [ssrc, o] : outbound_) report.outboundRtp.push_back(o);
}

void MediaSession::OnClose() {
  std::vector<std::shared_ptr<Binding>> bindings;
  std::vector<std::shared_ptr<RtpTransceiver>> ts;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    bindings.swap(bindings_);
    ts = transceivers_;
  }
  // Tracks are unbound first, outside mu_, so they stop writing before the chain closes. The
  // ticker is joined next, so Tick can't run on a closed chain.
  for (const auto& b : bindings) (void)b->transceiver->Sender()->Track()->Unbind(b->ctx);
  if (ticker_.joinable()) {
    {
      std::lock_guard lock(tickMu_);
      tickStop_ = true;
    }
    tickCv_.notify_all();
    ticker_.join();
  }
  (void)chain_->Close();
  for (const auto& t : ts) t->Sender()->Close();
  std::lock_guard lock(sendMu_);
  // Waits for a send in progress; later ones see null and return an error instead of touching the
  // transport.
  dtls_ = nullptr;
}

void MediaSession::wakeTicker() {
  {
    std::lock_guard lock(tickMu_);
    // The flag keeps a wake-up that comes while tick is busy in the chain: the next wait finds it
    // set and returns at once.
    tickWoken_ = true;
  }
  tickCv_.notify_one();
}

void MediaSession::tick() {
  // Asleep until the earliest time an interceptor asked for, or its waker.
  for (;;) {
    const base::SteadyTime now = clock_.Now();
    // The cap bounds the sleep at an hour when the chain asks for a later time.
    const base::SteadyTime next = std::min(chain_->Tick(now), now + kLongestTickWait);
    std::unique_lock lock(tickMu_);
    clock_.WaitUntil(tickCv_, lock, next, [&] { return tickStop_ || tickWoken_; });
    if (tickStop_) return;
    tickWoken_ = false;
  }
}

}  // namespace rtc
