// The computer's side of file transfer for one browser: uploads stored in
// the transfer folder, files the person at the computer picks offered and
// sent chunk by chunk, acknowledgements, resume, and clean-up after any
// failure.
//
//   transfer::ControllerOptions o;
//   o.Directory = downloads + "/Tavilo Transfers";
//   o.SendJSON = sendOnFiles;  o.SendBinary = sendBinaryOnFiles;  o.After = loop.After;
//   std::unique_ptr<transfer::Controller> c = std::make_unique<transfer::Controller>(std::move(o));
//   c->Handle(message);   // each files-channel message, on the loop
//
// Every operation takes the controller's lock; SendJSON and SendBinary run
// under it and must not call back. Pickers run on threads of their own that
// nobody waits for: each holds the controller's state until its chooser
// returns, and a chooser still open when the controller closes is told to
// go and its result dropped.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/transfer/transfer.h"

namespace transfer {

class Controller : public FileTransport, public ProtocolVersioned {
 public:
  explicit Controller(ControllerOptions options);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void Close() override;
  void Handle(const base::Json& message) override;
  void HandleBinary(std::string_view frame) override;
  void SetBinaryEnabled(bool on) override;
  void SetRestricted(bool on) override;
  void SetProtocolVersion(int64_t version) override;
  // Offers one local file as a download.
  void SendFileToBrowser(const std::string& path);

  struct State;

 private:
  void chooseFiles(bool folder);

  std::shared_ptr<State> s_;
};

}  // namespace transfer
