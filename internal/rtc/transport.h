// One protocol layer of a peer connection. Layers are chained bottom-up:
// ICE carries DTLS, DTLS carries SCTP (and hands SRTP packets to the media
// half). Each layer sends through the one below it (`lower_`) and gives what it
// receives to the one above it through the receive callback.
//
//   IceTransport ice(...);          // lowest: no lower layer
//   DtlsTransport dtls(&ice, ...);  // Start() hooks itself to ice's receive side
//   dtls.OnRecv([&](auto bytes) { sctp.Incoming(bytes); });
//   dtls.Send(bytes);               // false if dropped
//
// Threads: Incoming arrives on the lower layer's thread (libnice's GLib thread
// for ICE); callbacks run on that thread too and must not block. The owner
// stops the upper layer before the lower one and destroys in the same order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rtc {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Transport {
 public:
  enum class State { kDisconnected, kConnecting, kConnected, kFailed, kClosed };
  using RecvCallback = std::function<void(ByteView)>;
  using StateCallback = std::function<void(State)>;

  explicit Transport(Transport* lower = nullptr) : lower_(lower) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts the layer. The default hooks this layer to the lower one's receive
  // side; overrides call it first.
  virtual base::Error Start();
  // Detaches from the lower layer; no callback runs once Stop returns.
  virtual void Stop();
  // Sends one message; false if it was dropped (not connected, buffer full).
  virtual bool Send(ByteView data) { return Outgoing(data); }

  // Set before Start; called on the layer's receive thread.
  void OnRecv(RecvCallback cb);
  void OnStateChange(StateCallback cb);
  State state() const { return state_.load(); }

  // Data from the lower layer. Default: pass it up unchanged.
  virtual void Incoming(ByteView data) { Recv(data); }

 protected:
  // Hands data down; false if there is no lower layer or it dropped it.
  virtual bool Outgoing(ByteView data);
  // Hands data up to the receive callback.
  void Recv(ByteView data);
  // Records the state and tells the callback when it changed; false if unchanged.
  bool ChangeState(State s);

  Transport* const lower_;

 private:
  std::atomic<State> state_{State::kDisconnected};
  std::recursive_mutex cbMu_;  // recursive: a callback may stop its own layer
  RecvCallback recv_;     // guarded by cbMu_
  StateCallback change_;  // guarded by cbMu_
};

const char* StateName(Transport::State s);

}  // namespace rtc
