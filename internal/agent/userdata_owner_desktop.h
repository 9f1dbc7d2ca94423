// The broker's Desktop in the machine-wide install: the console-host client
// for the screen and input, with the clipboard and the restricted state
// taken from the owner helper.
//
//   auto proxy = consolewindows::DialDynamic(resolve);
//   std::unique_ptr<desktop::Desktop> d = agent::WrapProxy(std::move(*proxy), bridge);
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/consolewindows/proxy.h"
#include "internal/desktop/desktop.h"
#include "internal/agent/userdata_bridge.h"

namespace agent {

// Tells the console host whether the owner has a disconnect control of their
// own (Proxy::SetOwnerControlAvailable); may be empty.
using OwnerControlFunc = std::function<base::Error(bool available)>;

class OwnerDesktop final : public desktop::Desktop,
                           public desktop::RemoteSession,
                           public desktop::SecureAttentionSender,
                           public desktop::TypedClipboard,
                           public desktop::PictureView {
 public:
  OwnerDesktop(std::unique_ptr<desktop::Desktop> inner, std::shared_ptr<OwnerDataBridge> bridge,
               OwnerControlFunc ownerControl = {});

  base::Error Button(int button, bool down) override { return inner_->Button(button, down); }
  desktop::Capabilities Capabilities() override;
  base::Result<desktop::Frame> Capture() override { return inner_->Capture(); }
  // The inner desktop's picture in place where it offers that, else Capture's.
  base::Result<desktop::FrameView> CaptureView() override;
  std::optional<std::string> Clipboard(std::chrono::milliseconds wait) override;
  uint64_t ClipboardSerial() override;
  void Close() override { inner_->Close(); }
  std::optional<desktop::Cursor> Cursor() override { return inner_->Cursor(); }
  base::Error Key(std::string_view code, bool down, const desktop::Modifiers& m) override {
    return inner_->Key(code, down, m);
  }
  base::Error MovePointer(int x, int y) override { return inner_->MovePointer(x, y); }
  std::optional<desktop::Point> Pointer() override { return inner_->Pointer(); }
  void ReleaseAll() override { inner_->ReleaseAll(); }
  base::Error Resize(int width, int height) override { return inner_->Resize(width, height); }
  base::Error RestoreSize() override { return inner_->RestoreSize(); }
  desktop::Screen Screen() override { return inner_->Screen(); }
  base::Error Scroll(double dx, double dy) override { return inner_->Scroll(dx, dy); }
  base::Error SetClipboard(std::string_view text) override;
  double TakeDamage() override { return inner_->TakeDamage(); }
  base::Error TypeText(std::string_view text) override { return inner_->TypeText(text); }
  void WakeScreen() override { inner_->WakeScreen(); }

  base::Error BeginRemoteSession() override;
  void EndRemoteSession() override;
  // "secure attention is unavailable" when the inner desktop can't send it.
  base::Error SecureAttention() override;
  std::optional<desktop::ClipboardItem> ClipboardData() override;
  base::Error SetClipboardData(std::string_view type, std::span<const uint8_t> data) override;

 private:
  std::unique_ptr<desktop::Desktop> inner_;
  std::shared_ptr<OwnerDataBridge> bridge_;
  OwnerControlFunc ownerControl_;
  std::mutex mu_;
  bool ownerControlKnown_ = false;  // guarded by mu_
  bool ownerControlSet_ = false;    // guarded by mu_
};

// The console-host client wrapped, its owner-control switch bound.
std::unique_ptr<OwnerDesktop> WrapProxy(std::unique_ptr<consolewindows::Proxy> proxy,
                                        std::shared_ptr<OwnerDataBridge> bridge);

}  // namespace agent
