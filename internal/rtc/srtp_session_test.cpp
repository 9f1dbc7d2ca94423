/*
 * Runs packets between two SrtpSession objects built from the same keying material with opposite
 * roles, so what one protects the other must open. Repeated, altered and self-sent packets must be
 * refused, and so must unusable keying arguments. The keying bytes are made up here, without a
 * DTLS handshake.
 */
#include "internal/rtc/srtp_session.h"

#include <gtest/gtest.h>

#include "internal/rtc/rtcp.h"
#include "internal/rtc/rtp.h"

namespace rtc {
namespace {

TEST(Srtp, BothProfilesRoundTripBetweenRolesAndRefuseTampering) {
  for (int profile : {kSrtpAes128CmSha1_80, kSrtpAeadAes128Gcm}) {
    SCOPED_TRACE(profile);
    Bytes km(SrtpKeyingLength(profile));
    // 7 is odd, so these at most 60 bytes all differ and the client and server keys cannot
    // coincide.
    for (size_t i = 0; i < km.size(); i++) km[i] = static_cast<uint8_t>(i * 7 + 1);
    auto server = SrtpSession::Create(profile, km, false);
    auto client = SrtpSession::Create(profile, km, true);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    ASSERT_TRUE(client.ok());

    RtpHeader h;
    h.payloadType = 96;
    h.sequenceNumber = 10;
    h.ssrc = 1234;
    Bytes plain = MarshalRtp(h, std::vector<uint8_t>(100, 9));
    auto sealed = (*server)->ProtectRtp(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_NE(*sealed, plain);
    // A NACK resend of the same packet is allowed on the sending side.
    ASSERT_TRUE((*server)->ProtectRtp(plain).ok());
    auto opened = (*client)->UnprotectRtp(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
    EXPECT_FALSE((*client)->UnprotectRtp(*sealed).ok());  // replay
    Bytes tampered = *sealed;
    tampered[20] ^= 1;
    EXPECT_FALSE((*client)->UnprotectRtp(tampered).ok());
    // Our own packets do not open with our own inbound key.
    EXPECT_FALSE((*server)->UnprotectRtp(*sealed).ok());

    // RTCP goes the other way, so the client's key is used for sending too.
    Bytes rtcp = MarshalRtcp(RtcpPacket{PictureLossIndication{1, 1234}});
    auto sr = (*client)->ProtectRtcp(rtcp);
    ASSERT_TRUE(sr.ok());
    auto back = (*server)->UnprotectRtcp(*sr);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, rtcp);
  }
}

TEST(Srtp, RefusesBadKeying) {
  // 60 bytes is the right length for the SHA1-80 profile, which leaves the id 99 as the thing to
  // refuse.
  EXPECT_FALSE(SrtpSession::Create(99, Bytes(60), false).ok());
  EXPECT_FALSE(SrtpSession::Create(kSrtpAes128CmSha1_80, Bytes(10), false).ok());
  // 2 * (16 + 14) and 2 * (16 + 12): a key and a salt for each role.
  EXPECT_EQ(SrtpKeyingLength(kSrtpAes128CmSha1_80), 60u);
  EXPECT_EQ(SrtpKeyingLength(kSrtpAeadAes128Gcm), 56u);
}

}  // namespace
}  // namespace rtc
