// The file and console transports of a browser session in the machine-wide
// install: each relays to the owner helper's Controller and console table.
#include "internal/agent/userdata_bridge.h"

namespace agent {

namespace {

// Turns each call into a Record for the helper and brings its answers back through post_. The
// settings are kept here as well as sent, because a new client has to be told them before it gets
// any other record.
class ownerFileTransport final : public transfer::FileTransport, public transfer::ProtocolVersioned {
 public:
  ownerFileTransport(std::shared_ptr<OwnerDataBridge> bridge, transfer::SendJSONFunc json,
                     transfer::SendBinaryFunc binary, transfer::PostFunc post)
      : bridge_(std::move(bridge)), json_(std::move(json)), binary_(std::move(binary)), post_(std::move(post)) {}

  void Close() override {
    auto c = bridge_->get();
    if (!c.ok()) return;
    Record r;
    r.type = "file-close";
    (void)(*c)->send(r);
    (*c)->SetFileRelays(nullptr, nullptr);
    // With no client remembered, a later call announces the settings again even if the bridge
    // hands out the same client.
    client_.reset();
  }

  void Handle(const base::Json& message) override {
    with([&](OwnerDataClient& c) {
      Record r;
      r.type = "file-json";
      // Anything but an object is left out, and the record still goes out with its default object.
      if (message.is_object()) r.object = message;
      (void)c.send(r);
    });
  }

  void HandleBinary(std::string_view frame) override {
    with([&](OwnerDataClient& c) {
      Record r;
      r.type = "file-binary";
      r.binary = std::string(frame);
      (void)c.send(r);
    });
  }

  void SetBinaryEnabled(bool on) override {
    // Stored before with() runs, so the value is kept when no client can be had, and the
    // announcement to a new client already carries it. A new client then gets the same switch
    // twice.
    binaryOn_ = on;
    with([&](OwnerDataClient& c) { (void)c.send(switchRecord("file-binary-enabled", on)); });
  }

  void SetRestricted(bool on) override {
    restricted_ = on;
    with([&](OwnerDataClient& c) { (void)c.send(switchRecord("file-restricted", on)); });
  }

  void SetProtocolVersion(int64_t version) override {
    protocolVersion_ = version;
    with([&](OwnerDataClient& c) { (void)c.send(versionRecord()); });
  }

 private:
  static Record switchRecord(const char* type, bool on) {
    Record r;
    r.type = type;
    r.on = on;
    return r;
  }
  Record versionRecord() const {
    Record r;
    r.type = "file-protocol-version";
    r.version = protocolVersion_;
    return r;
  }

  // Gets the current client, points its relays at this session, announces the settings if the
  // client is not the one last announced on, then runs the step. Without a client the call is
  // dropped without a word to the browser; only the stored settings reach a later client.
  template <class Step>
  void with(Step step) {
    auto got = bridge_->get();
    if (!got.ok()) return;
    std::shared_ptr<OwnerDataClient> c = *got;
    // The relays capture copies of the callbacks rather than this, so one that runs after the
    // transport is gone touches none of its members.
    transfer::PostFunc post = post_;
    transfer::SendJSONFunc json = json_;
    transfer::SendBinaryFunc binary = binary_;
    // Set before anything is sent, so that an answer to the first record already finds its way
    // back.
    c->SetFileRelays([post, json](const base::Json& m) { post([json, m] { json(m); }); },
                     [post, binary](std::string frame) {
                       post([binary, frame = std::move(frame)] {
                         // The binary callback may be empty, in which case the frame is dropped.
                         if (binary) binary(frame);
                       });
                     });
    if (c != client_) {
      // The helper's Controller for this client starts from its defaults.
      if (c->send(switchRecord("file-binary-enabled", binaryOn_)) ||
          c->send(switchRecord("file-restricted", restricted_)) || c->send(versionRecord())) {
        // client_ keeps its old value, so the next call announces all three settings from the
        // start.
        return;
      }
      client_ = c;
    }
    step(*c);
  }

  std::shared_ptr<OwnerDataBridge> bridge_;
  transfer::SendJSONFunc json_;
  transfer::SendBinaryFunc binary_;
  transfer::PostFunc post_;
  std::shared_ptr<OwnerDataClient> client_;  // the one announced on
  bool restricted_ = true;
  bool binaryOn_ = false;
  int64_t protocolVersion_ = 0;
};

// Relays like the file transport, but tells the browser when the helper cannot be reached. The
// session ID is sent once on each new client, before any other record.
class ownerTerminalTransport final : public terminal::TerminalTransport {
 public:
  ownerTerminalTransport(std::shared_ptr<OwnerDataBridge> bridge, terminal::SendFunc json,
                         terminal::SignalFunc signal, terminal::PostFunc post, std::string sessionID)
      : bridge_(std::move(bridge)),
        json_(std::move(json)),
        signal_(std::move(signal)),
        post_(std::move(post)),
        sessionID_(std::move(sessionID)) {}

  void Detach() override {
    // Nothing was connected, so there is nothing to detach; the bridge is not asked for a client
    // just for this.
    if (!client_) return;
    Record r;
    r.type = "terminal-detach";
    (void)client_->send(r);
    client_->SetTerminalRelays(nullptr, nullptr);
    client_.reset();
  }

  void Handle(const base::Json& message) override {
    with([&](OwnerDataClient& c) {
      Record r;
      r.type = "terminal-json";
      if (message.is_object()) r.object = message;
      // The error goes back to with(), which reports it to the browser.
      return c.send(r);
    });
  }

  void State() override {
    // An empty step: a new client gets terminal-connect, and one already connected gets nothing.
    with([](OwnerDataClient&) { return base::Error(); });
  }

 private:
  template <class Step>
  void with(Step step) {
    auto got = bridge_->get();
    if (!got.ok()) return unavailable();
    std::shared_ptr<OwnerDataClient> c = *got;
    terminal::PostFunc post = post_;
    terminal::SendFunc json = json_;
    terminal::SignalFunc signal = signal_;
    c->SetTerminalRelays([post, json](const base::Json& m) { post([json, m] { json(m); }); },
                         [post, signal](const base::Json& m) {
                           post([signal, m] {
                             if (signal) signal(m);
                           });
                         });
    if (c != client_) {
      Record r;
      r.type = "terminal-connect";
      r.text = sessionID_;
      if (c->send(r)) return unavailable();
      client_ = c;
    }
    // Forgetting the client makes the next call send terminal-connect again, even on the same
    // client object.
    if (step(*c)) {
      client_.reset();
      unavailable();
    }
  }

  void unavailable() {
    terminal::SendFunc json = json_;
    // Both messages go in one posted task, so they stay together and in this order: first no
    // shells allowed, then the reason.
    post_([json] {
      json(base::Json{{"type", "terminal.state"}, {"allowed", false}, {"shells", base::Json::array()}});
      json(base::Json{{"type", "terminal.error"}, {"message", kHelperUnavailable}});
    });
  }

  std::shared_ptr<OwnerDataBridge> bridge_;
  terminal::SendFunc json_;
  terminal::SignalFunc signal_;
  terminal::PostFunc post_;
  std::string sessionID_;
  std::shared_ptr<OwnerDataClient> client_;  // the one connected on
};

}  // namespace

// The factory and each transport it makes share ownership of the bridge, so it lives as long as
// any of them. The bridge must already be held by a shared_ptr when this is called.
transfer::FileTransportFactory OwnerDataBridge::FileTransportFactory() {
  std::shared_ptr<OwnerDataBridge> self = shared_from_this();
  return [self](transfer::SendJSONFunc json, transfer::SendBinaryFunc binary, transfer::PostFunc post) {
    return std::make_unique<ownerFileTransport>(self, std::move(json), std::move(binary), std::move(post));
  };
}

terminal::TerminalTransportFactory OwnerDataBridge::TerminalTransportFactory() {
  std::shared_ptr<OwnerDataBridge> self = shared_from_this();
  return [self](terminal::SendFunc json, terminal::SignalFunc signal, terminal::PostFunc post,
                std::string sessionID) -> std::unique_ptr<terminal::TerminalTransport> {
    return std::make_unique<ownerTerminalTransport>(self, std::move(json), std::move(signal), std::move(post),
                                                    std::move(sessionID));
  };
}

}  // namespace agent
