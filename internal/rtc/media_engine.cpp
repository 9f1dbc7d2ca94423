/*
 * Keeps the codecs and header extensions to offer and fills the interceptor registry that goes
 * with them. One mutex guards both tables, and the getters return copies, so callers hold no
 * reference into guarded state. The Configure and Register helpers go through the public methods,
 * which lock per call, so a sequence of registrations is not atomic.
 */
#include "internal/rtc/media_engine.h"

#include "internal/base/format.h"
#include "internal/rtc/nack.h"
#include "internal/rtc/reports.h"
#include "internal/rtc/twcc.h"

namespace rtc {

base::Error MediaEngine::RegisterCodec(const RtpCodecParameters& codec, MediaKind kind) {
  std::lock_guard lock(mu_);
  // The RTP payload type field has seven bits.
  if (codec.payloadType > 127) return base::Errorf("payload type %d is out of range", codec.payloadType);
  for (const auto& [k, c] : codecs_) {
    if (c.payloadType == codec.payloadType) {
      return base::Errorf("payload type %d is already %s", codec.payloadType, c.capability.mimeType);
    }
  }
  codecs_.emplace_back(kind, codec);
  return {};
}

base::Error MediaEngine::RegisterHeaderExtension(const std::string& uri, MediaKind kind) {
  std::lock_guard lock(mu_);
  // A known URI keeps its id and just gains the second kind, which also works when the table is
  // full.
  for (auto& e : exts_) {
    if (e.param.uri == uri) {
      (kind == MediaKind::kAudio ? e.audio : e.video) = true;
      return {};
    }
  }
  if (exts_.size() >= 14) return base::Errorf("header extension %s: no id left", uri);
  // Ids follow the table size, so the third new URI gets 3; entries are never removed, so ids stay
  // unique.
  Ext e{{uri, static_cast<int>(exts_.size()) + 1}};
  (kind == MediaKind::kAudio ? e.audio : e.video) = true;
  exts_.push_back(e);
  return {};
}

std::vector<RtpCodecParameters> MediaEngine::Codecs(MediaKind kind) const {
  std::lock_guard lock(mu_);
  std::vector<RtpCodecParameters> out;
  for (const auto& [k, c] : codecs_) {
    if (k == kind) out.push_back(c);
  }
  return out;
}

std::vector<RtpHeaderExtensionParameter> MediaEngine::HeaderExtensions(MediaKind kind) const {
  std::lock_guard lock(mu_);
  std::vector<RtpHeaderExtensionParameter> out;
  for (const auto& e : exts_) {
    if (kind == MediaKind::kAudio ? e.audio : e.video) out.push_back(e.param);
  }
  return out;
}

base::Error ConfigureTwccSender(MediaEngine& engine, InterceptorRegistry& registry) {
  // Both registrations come before the interceptor is added, so an error leaves the registry
  // untouched.
  RETURN_IF_ERROR(engine.RegisterHeaderExtension(kTransportCcUri, MediaKind::kVideo));
  RETURN_IF_ERROR(engine.RegisterHeaderExtension(kTransportCcUri, MediaKind::kAudio));
  registry.Add(NewTwccSenderFactory());
  return {};
}

base::Error ConfigureSimulcastExtensions(MediaEngine& engine) {
  for (const char* uri : {kSdesMidUri, kSdesRidUri, kSdesRepairedRidUri}) {
    RETURN_IF_ERROR(engine.RegisterHeaderExtension(uri, MediaKind::kVideo));
  }
  return {};
}

// Call ConfigureTwccSender on the same registry first: its interceptor then sits nearer the
// transport than the NACK responder, and resends get their own transport-wide number.
base::Error RegisterDefaultInterceptors(MediaEngine& engine, InterceptorRegistry& registry) {
  registry.Add(NewNackGeneratorFactory());
  registry.Add(NewNackResponderFactory());
  registry.Add(NewReceiverReportFactory());
  registry.Add(NewSenderReportFactory());
  RETURN_IF_ERROR(ConfigureSimulcastExtensions(engine));
  registry.Add(NewStatsFactory(std::make_shared<StatsRecorder>()));
  registry.Add(NewTwccReceiverFactory());
  return {};
}

}  // namespace rtc
