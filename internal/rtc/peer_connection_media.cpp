// The media half's entry points on PeerConnection.
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/rtc/media_session.h"
#include "internal/rtc/peer_connection.h"

namespace rtc {
namespace {

// One media session per peer connection, made on the first transceiver.
std::mutex sessionsMu;
std::map<const PeerConnection*, std::weak_ptr<MediaSession>> sessions;  // guarded by sessionsMu

}  // namespace

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromTrack(
    std::shared_ptr<TrackLocal> track, RtpTransceiverDirection direction) {
  if (direction != RtpTransceiverDirection::kSendonly) {
    return base::Errorf("add transceiver: only send-only transceivers are supported");
  }
  std::shared_ptr<MediaSession> session;
  {
    std::lock_guard lock(sessionsMu);
    std::erase_if(sessions, [](const auto& kv) { return kv.second.expired(); });
    session = sessions[this].lock();
    if (!session) {
      ASSIGN_OR_RETURN(session, MediaSession::Create(mediaEngine(), interceptors(), clock()));
      sessions[this] = session;
      SetMediaHooks(session);
    }
  }
  return session->AddTrack(std::move(track));
}

}  // namespace rtc
