// The running program's remote sessions: the model's SessionFactory over
// session::Session.
//
//   ModelNeighbours n;
//   n.NewSession = agent::NewSessionFactory({.TurnTrustFile = pem});
#pragma once

#include <memory>
#include <string>

#include "internal/agent/model_deps.h"
#include "internal/session/session.h"

namespace agent {

struct SessionRuntime {
  // PEM trust anchors for turns: relays; empty: the system's store.
  std::string TurnTrustFile;
  // The WebRTC stack; null: the internal/rtc one.
  std::shared_ptr<session::Stack> Stack;
  // The media parts and handlers; empty factories get the defaults.
  session::MediaParts Parts;
  base::Clock* Clock = nullptr;  // null: the real clock
};

// The session's options for what the model filled in. The desktop is only
// borrowed here; the factory's sessions keep it alive.
session::Options SessionOptionsFor(const SessionOptions& o, const SessionRuntime& runtime);

SessionFactory NewSessionFactory(SessionRuntime runtime = {});

}  // namespace agent
