// The media half's entry points on PeerConnection.
#include "internal/rtc/peer_connection.h"

namespace rtc {

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromTrack(
    std::shared_ptr<TrackLocal> track, RtpTransceiverDirection direction) {
  return base::Error::New("add transceiver: media is not supported by this build");
}

}  // namespace rtc
