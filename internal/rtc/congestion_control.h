// The congestion-control interceptor: made with an estimator factory (called
// once per peer connection) and a callback that is told of each new
// estimator. Every bound local stream goes to the estimator's AddStream and
// every incoming RTCP batch to its WriteRTCP; Close closes it.
//
//   registry.Add(rtc::NewCongestionControlFactory(
//       [&](base::Clock& c) { return rtc::NewSendSideBwe(c, {.pacer = pacer}); },
//       [&](std::shared_ptr<rtc::BandwidthEstimator> e) { e->OnTargetBitrateChange(...); }));
#pragma once

#include <functional>
#include <memory>

#include "internal/rtc/bandwidth_estimator.h"
#include "internal/rtc/interceptor.h"

namespace rtc {

using EstimatorFactory = std::function<base::Result<std::shared_ptr<BandwidthEstimator>>(base::Clock&)>;
using NewEstimatorCallback = std::function<void(std::shared_ptr<BandwidthEstimator>)>;

std::shared_ptr<InterceptorFactory> NewCongestionControlFactory(EstimatorFactory factory,
                                                                NewEstimatorCallback onNew);

}  // namespace rtc
