/*
 * Passes the tray's calls on to the control model and keeps the stop function of each
 * subscription, so that the destructor can end them before the callbacks' owner goes away.
 */
#include "internal/agent/tray_adapter.h"

#include "internal/base/log.h"

namespace agent {

TrayAdapter::TrayAdapter(ControlModel& control, std::function<void()> openApprovalPage,
                         std::function<void(const std::string&)> openURL)
    : control_(control), openApprovalPage_(std::move(openApprovalPage)), openURL_(std::move(openURL)) {}

TrayAdapter::~TrayAdapter() {
  for (auto& stop : unsubscribe_) stop();
}

void TrayAdapter::Subscribe(std::function<void(const Status&)> fn) {
  unsubscribe_.push_back(control_.Subscribe(std::move(fn)));
}

std::string TrayAdapter::PendingAccountEmail() {
  // Test and read use one copy of the status, so both see the same computer.
  Status s = control_.CurrentStatus();
  return s.PendingComputer ? s.PendingComputer->AccountEmail : "";
}

void TrayAdapter::ApproveIdentity(const std::string& code) {
  if (!control_.HasSession()) return;
  // A refused code shows in the session's own status; the log keeps why.
  if (base::Error err = control_.ApproveIdentity(code)) base::Logf("verify from the tray: %v", err);
}

std::string TrayAdapter::HandleRequest(const base::Json& request) {
  // Goes through text so that the tray's requests meet the same parsing checks as any other; a
  // parse error comes back as the answer, and nothing is run.
  base::Result<Request> req = RequestFromJson(base::DumpCompact(request));
  if (!req.ok()) return req.error().Text();
  return handle(control_, *req).Error;
}

}  // namespace agent
