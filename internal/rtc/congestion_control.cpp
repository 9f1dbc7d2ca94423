/*
 * Fits a bandwidth estimator into an interceptor chain. The factory makes the estimator, shows it
 * to the callback and wraps it in an interceptor that keeps no other state.
 */
#include "internal/rtc/congestion_control.h"

#include "internal/base/log.h"

namespace rtc {
namespace {

class CongestionControl : public Interceptor {
 public:
  explicit CongestionControl(std::shared_ptr<BandwidthEstimator> e) : estimator_(std::move(e)) {}

  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    // The estimator's writer takes the place of `next`, so packets written later do not pass
    // through this object.
    return estimator_->AddStream(info, std::move(next));
  }
  void OnRtcp(std::span<const RtcpPacket> batch, base::SteadyTime) override {
    // OnRtcp returns nothing, so an error can only be logged.
    if (base::Error err = estimator_->WriteRTCP(batch); err) {
      base::Logf("congestion control: %s", err.Text());
    }
  }
  base::Error Close() override { return estimator_->Close(); }

 private:
  std::shared_ptr<BandwidthEstimator> estimator_;
};

}  // namespace

std::shared_ptr<InterceptorFactory> NewCongestionControlFactory(EstimatorFactory factory,
                                                                NewEstimatorCallback onNew) {
  return FactoryOf([factory, onNew](base::Clock& clock) -> base::Result<std::shared_ptr<Interceptor>> {
    ASSIGN_OR_RETURN(auto estimator, factory(clock));
    // Runs before the interceptor exists, so the callback can register its handlers before a
    // stream is bound through it.
    if (onNew) onNew(estimator);
    return std::shared_ptr<Interceptor>(std::make_shared<CongestionControl>(estimator));
  });
}

}  // namespace rtc
