// Tests: two ends of one loopback TCP connection.
#pragma once

#include <gtest/gtest.h>

#include "internal/consolewindows/conn.h"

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

}  // namespace consolewindows
