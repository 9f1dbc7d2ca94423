# The media half of the package: RTP/RTCP, SRTP, tracks, interceptors and
# congestion control. Included from CMakeLists.txt.
target_sources(tavilo_rtc PRIVATE
  rtp.cpp
  rtcp.cpp
  rtcp_twcc.cpp
  packetizer.cpp
  h264_payloader.cpp
  vp8_payloader.cpp
  vp9_payloader.cpp
)

agent_test(NAME rtp_test SRCS rtp_test.cpp DEPS tavilo::rtc)
agent_test(NAME rtcp_test SRCS rtcp_test.cpp DEPS tavilo::rtc)
agent_test(NAME packetizer_test SRCS packetizer_test.cpp DEPS tavilo::rtc)
target_sources(tavilo_rtc PRIVATE
  sample_track.cpp
  interceptor.cpp
  twcc.cpp
  nack.cpp
  reports.cpp
  pacer.cpp
  bandwidth_estimator.cpp
  congestion_control.cpp
  link_emulator.cpp
)
agent_test(NAME congestion_test SRCS congestion_test.cpp DEPS tavilo::rtc)
agent_test(NAME bandwidth_estimator_test SRCS bandwidth_estimator_test.cpp DEPS tavilo::rtc)
agent_test(NAME pacer_test SRCS pacer_test.cpp DEPS tavilo::rtc)
agent_test(NAME interceptor_test SRCS interceptor_test.cpp DEPS tavilo::rtc)
target_sources(tavilo_rtc PRIVATE srtp_session.cpp)
target_link_libraries(tavilo_rtc PRIVATE PkgConfig::SRTP2)
agent_test(NAME srtp_session_test SRCS srtp_session_test.cpp DEPS tavilo::rtc)
target_sources(tavilo_rtc PRIVATE media_engine.cpp playout_delay.cpp)
agent_test(NAME playout_delay_test SRCS playout_delay_test.cpp DEPS tavilo::rtc)
target_sources(tavilo_rtc PRIVATE media_session.cpp)
agent_test(NAME media_session_test SRCS media_session_test.cpp DEPS tavilo::rtc)

