/*
 * Passes data between neighbouring protocol layers and reports state changes. Received bytes climb
 * through the callback each layer sets on the one below, while sent bytes go down through lower_.
 */
#include "internal/rtc/transport.h"

namespace rtc {

base::Error Transport::Start() {
  if (lower_) lower_->OnRecv([this](ByteView data) { Incoming(data); });
  return {};
}

void Transport::Stop() {
  // Replacing a callback takes that layer's cbMu_, so this waits for a delivery in progress on
  // another thread.
  if (lower_) lower_->OnRecv(nullptr);
  OnRecv(nullptr);
  OnStateChange(nullptr);
}

void Transport::OnRecv(RecvCallback cb) {
  std::lock_guard<std::recursive_mutex> lock(cbMu_);
  recv_ = std::move(cb);
}

void Transport::OnStateChange(StateCallback cb) {
  std::lock_guard<std::recursive_mutex> lock(cbMu_);
  change_ = std::move(cb);
}

bool Transport::Outgoing(ByteView data) { return lower_ && lower_->Send(data); }

void Transport::Recv(ByteView data) {
  // The callback runs under cbMu_ so Stop() can guarantee none runs after it.
  std::lock_guard<std::recursive_mutex> lock(cbMu_);
  if (recv_) recv_(data);
}

bool Transport::ChangeState(State s) {
  // The atomic exchange lets just one of several threads setting the same new state report it.
  if (state_.exchange(s) == s) return false;
  std::lock_guard<std::recursive_mutex> lock(cbMu_);
  if (change_) change_(s);
  return true;
}

const char* StateName(Transport::State s) {
  switch (s) {
    case Transport::State::kDisconnected: return "disconnected";
    case Transport::State::kConnecting: return "connecting";
    case Transport::State::kConnected: return "connected";
    case Transport::State::kFailed: return "failed";
    case Transport::State::kClosed: return "closed";
  }
  return "unknown";
}

}  // namespace rtc
