/*
 * Wraps a desktop so that clipboard calls go through the bridge to the owner's helper, while
 * capture, remote sessions and secure attention stay with the inner desktop. The bridge is asked
 * for its client on each call; without one, clipboard reads come back empty and writes return the
 * bridge's error. Capabilities also passes the helper's availability on to the owner control.
 */
#include "internal/agent/userdata_owner_desktop.h"

#include "internal/base/log.h"

namespace agent {

OwnerDesktop::OwnerDesktop(std::unique_ptr<desktop::Desktop> inner, std::shared_ptr<OwnerDataBridge> bridge,
                           OwnerControlFunc ownerControl)
    : inner_(std::move(inner)), bridge_(std::move(bridge)), ownerControl_(std::move(ownerControl)) {}

desktop::Capabilities OwnerDesktop::Capabilities() {
  desktop::Capabilities caps = inner_->Capabilities();
  // An unusable desktop is restricted whatever the helper says, so the bridge isn't asked. The
  // control's error is dropped, as it couldn't change the result.
  if (!caps.Screen || !caps.Input || !caps.Problem.empty()) {
    caps.Restricted = true;
    if (ownerControl_) (void)ownerControl_(false);
    return caps;
  }
  bool available = false;
  if (auto c = bridge_->get(); c.ok()) available = (*c)->Available();
  caps.Restricted = !available;
  if (ownerControl_) {
    base::Error err = ownerControl_(available);
    if (err) caps.Restricted = true;
    bool set = available && !err;
    // The lock covers only the last logged state and is taken after the outside calls. The first
    // result and later changes are logged, not every poll.
    std::lock_guard l(mu_);
    if (!ownerControlKnown_ || ownerControlSet_ != set) {
      base::Logf("owner disconnect control available: %v", set);
      ownerControlKnown_ = true;
      ownerControlSet_ = set;
    }
  }
  return caps;
}

std::optional<std::string> OwnerDesktop::Clipboard(std::chrono::milliseconds wait) {
  auto c = bridge_->get();
  if (!c.ok()) return std::nullopt;
  return (*c)->Clipboard(wait);
}

uint64_t OwnerDesktop::ClipboardSerial() {
  auto c = bridge_->get();
  if (!c.ok()) return 0;
  return (*c)->ClipboardSerial();
}

base::Error OwnerDesktop::SetClipboard(std::string_view text) {
  ASSIGN_OR_RETURN(auto c, bridge_->get());
  return c->SetClipboard(text);
}

std::optional<desktop::ClipboardItem> OwnerDesktop::ClipboardData() {
  auto c = bridge_->get();
  if (!c.ok()) return std::nullopt;
  return (*c)->ClipboardData();
}

base::Error OwnerDesktop::SetClipboardData(std::string_view type, std::span<const uint8_t> data) {
  ASSIGN_OR_RETURN(auto c, bridge_->get());
  return c->SetClipboardData(type, data);
}

// An inner desktop without remote sessions counts as success, whereas SecureAttention returns an
// error when unsupported.
base::Error OwnerDesktop::BeginRemoteSession() {
  if (auto* rs = dynamic_cast<desktop::RemoteSession*>(inner_.get())) return rs->BeginRemoteSession();
  return {};
}

void OwnerDesktop::EndRemoteSession() {
  if (auto* rs = dynamic_cast<desktop::RemoteSession*>(inner_.get())) rs->EndRemoteSession();
}

base::Error OwnerDesktop::SecureAttention() {
  if (auto* sa = dynamic_cast<desktop::SecureAttentionSender*>(inner_.get())) return sa->SecureAttention();
  return base::Error::New("secure attention is unavailable");
}

std::unique_ptr<OwnerDesktop> WrapProxy(std::unique_ptr<consolewindows::Proxy> proxy,
                                        std::shared_ptr<OwnerDataBridge> bridge) {
  // Taken before the move empties proxy. The OwnerDesktop owns both the proxy and the callback, so
  // the pointer stays valid for as long as the desktop exists.
  consolewindows::Proxy* raw = proxy.get();
  return std::make_unique<OwnerDesktop>(std::move(proxy), std::move(bridge),
                                        [raw](bool available) { return raw->SetOwnerControlAvailable(available); });
}

base::Result<desktop::FrameView> OwnerDesktop::CaptureView() {
  if (auto* views = dynamic_cast<desktop::PictureView*>(inner_.get())) return views->CaptureView();
  ASSIGN_OR_RETURN(desktop::Frame f, inner_->Capture());
  return desktop::FrameView{f.Pix, f.Width, f.Height, f.Stride};
}

}  // namespace agent
