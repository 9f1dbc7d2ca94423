// Tests: two ends of one loopback TCP connection, raw or after the
// handshake.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "internal/consolewindows/protocol.h"

namespace consolewindows {

struct Pair {
  Conn client;
  Conn server;
};

inline Pair LoopbackPair() {
  auto l = Listen();
  EXPECT_TRUE(l.ok());
  auto c = Dial(l->Address(), std::chrono::seconds(5));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
  auto s = l->Accept();
  EXPECT_TRUE(s.ok());
  return Pair{std::move(*c), std::move(*s)};
}

// The same as the two ends of a console-host connection, before the
// handshake.
struct ChannelPair {
  Channel client;
  Channel server;
};

inline ChannelPair UnprovenPair() {
  Pair p = LoopbackPair();
  return ChannelPair{Channel(std::move(p.client)), Channel(std::move(p.server))};
}

// Both ends proven with one token: their records are sealed.
inline ChannelPair SealedPair() {
  ChannelPair p = UnprovenPair();
  base::Error hostErr;
  std::thread host([&] { hostErr = ServerHandshake(p.server, "secret"); });
  base::Error err = ClientHandshake(p.client, "secret");
  host.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(hostErr) << hostErr.Text();
  return p;
}

}  // namespace consolewindows
