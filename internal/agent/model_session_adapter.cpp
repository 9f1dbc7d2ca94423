/*
 * Turns the model's request for a session into a session::Session. The factory copies the model's
 * options and the program's runtime parts into one session::Options, moves the model's hooks onto
 * the new session, and returns it in an adapter that forwards each call. The session only borrows
 * the desktop as a raw pointer, so the adapter holds the shared one beside it. Nothing is started
 * here: the hooks are in place before the model calls Start.
 */
#include "internal/agent/model_session_adapter.h"

namespace agent {

namespace {

class SessionAdapter : public ModelSession {
 public:
  SessionAdapter(std::shared_ptr<desktop::Desktop> desk, std::shared_ptr<session::Session> s)
      : desk_(std::move(desk)), s_(std::move(s)) {}
  // A session dropped without Stop still closes its connection, but reports
  // nothing: its owner may be going away.
  ~SessionAdapter() override {
    s_->OnState = nullptr;
    s_->OnEnd = nullptr;
    s_->OnIdentity = nullptr;
    // Stays callable rather than null, so that a signal the session sends while stopping is simply
    // dropped.
    s_->OnSignal = [](base::Json) {};
    s_->Stop();
  }

  void Start() override { s_->Start(); }
  void HandleSignal(const base::Json& message) override { s_->HandleSignal(message); }
  void Stop() override { s_->Stop(); }
  base::Error ApproveIdentity(const std::string& code) override { return s_->ApproveIdentity(code); }
  bool TerminalOnly() const override { return s_->TerminalOnly(); }

 private:
  // Declared first, so it outlives the session that borrows it.
  std::shared_ptr<desktop::Desktop> desk_;
  std::shared_ptr<session::Session> s_;
};

}  // namespace

session::Options SessionOptionsFor(const SessionOptions& o, const SessionRuntime& runtime) {
  session::Options out;
  out.IceServers = o.IceServers;
  out.IceTransportPolicy = o.IceTransportPolicy;
  out.Surface = o.Surface;
  out.Desktop = o.Desktop.get();
  out.Encoders = o.Encoders;
  if (o.Host) out.Host = {o.Host->OS, o.Host->Arch, o.Host->Version};
  out.Post = o.Post;
  out.After = o.After;
  out.TransferDirectory = o.TransferDirectory;
  out.TransferDisplay = o.TransferDisplay;
  out.PickFile = o.PickFile;
  out.PickFiles = o.PickFiles;
  out.NewFileTransport = o.NewFileTransport;
  out.IdentityKey = o.IdentityKey;
  out.DeviceID = o.DeviceID;
  out.SessionID = o.SessionID;
  out.TerminalOnly = o.TerminalOnly;
  out.Terminal = o.Terminal;
  out.NewTerminalTransport = o.NewTerminalTransport;
  out.Parts = runtime.Parts;
  out.Stack = runtime.Stack;
  out.Clock = runtime.Clock;
  out.TurnTrustFile = runtime.TurnTrustFile;
  return out;
}

SessionFactory NewSessionFactory(SessionRuntime runtime) {
  return [runtime = std::move(runtime)](SessionOptions o, SessionHooks h) -> std::unique_ptr<ModelSession> {
    // Without a loop to post to, timers and a way to signal, no session is made; the model answers
    // null by ending the request with "negotiation-failed".
    if (!o.Post || !o.After || !h.OnSignal) return nullptr;
    // Taken before o goes away at the end of this call, since the options below carry only a raw
    // pointer.
    std::shared_ptr<desktop::Desktop> desk = o.Desktop;
    std::shared_ptr<session::Session> s = session::New(SessionOptionsFor(o, runtime));
    s->OnSignal = std::move(h.OnSignal);
    s->OnState = std::move(h.OnState);
    s->OnEnd = std::move(h.OnEnd);
    s->OnIdentity = std::move(h.OnIdentity);
    s->OnTerminalSignal = std::move(h.OnTerminalSignal);
    return std::make_unique<SessionAdapter>(std::move(desk), std::move(s));
  };
}

}  // namespace agent
