#include "internal/terminal/fake_terminal.h"

namespace terminal {

void FakeTerminalTransport::Detach() {
  std::lock_guard l(log->mu);
  log->detaches++;
}
void FakeTerminalTransport::Handle(const base::Json& message) {
  std::lock_guard l(log->mu);
  log->handled.push_back(message);
}
void FakeTerminalTransport::State() {
  std::lock_guard l(log->mu);
  log->states++;
}

bool FakeManager::Allowed() {
  std::lock_guard l(mu);
  return allowed;
}

void FakeManager::SetAllowed(bool on) {
  {
    std::lock_guard l(mu);
    allowed = on;
    switches.push_back(on);
  }
  if (!on) StopAll();
}

void FakeManager::StopAll() {
  std::lock_guard l(mu);
  openConsoles = 0;
  stopped++;
}

std::unique_ptr<TerminalTransport> FakeManager::Connect(ConnectionOptions options) {
  auto t = std::make_unique<FakeTerminalTransport>();
  std::lock_guard l(mu);
  connections.push_back(std::move(options));
  logs.push_back(t->log);
  return t;
}

}  // namespace terminal
