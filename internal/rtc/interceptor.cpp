/*
 * Builds a chain from registered factories and passes each call on the chain to its interceptors
 * in registration order. Binding a local stream threads one writer through the list, while the
 * other calls are plain fan-outs whose results, if any, are merged into one. The chain takes no
 * lock: its list is const after construction, so calling threads only read it.
 */
#include "internal/rtc/interceptor.h"

#include <algorithm>

namespace rtc {

int StreamInfo::ExtensionId(std::string_view uri) const {
  int id = 0;
  for (const auto& e : headerExtensions) {
    // No early exit, so a later entry overrides: a URI listed with ids 4 and 5 gives 5.
    if (e.uri == uri) id = e.id;
  }
  return id;
}

bool StreamInfo::HasFeedback(std::string_view type, std::string_view parameter) const {
  for (const auto& f : rtcpFeedback) {
    if (f.type == type && f.parameter == parameter) return true;
  }
  return false;
}

void InterceptorChain::BindRtcpWriter(RtcpWriteFn writer) {
  for (auto& i : list_) i->BindRtcpWriter(writer);
}

void InterceptorChain::OnRtcp(std::span<const RtcpPacket> batch, base::SteadyTime now) {
  for (auto& i : list_) i->OnRtcp(batch, now);
}

RtpWriteFn InterceptorChain::BindLocalStream(const StreamInfo& info, RtpWriteFn next) {
  // Each result becomes the next one's input. With A registered before B, A wraps the transport
  // writer and B wraps A's, so a packet passes B, then A, then the transport.
  for (auto& i : list_) next = i->BindLocalStream(info, std::move(next));
  return next;
}

void InterceptorChain::UnbindLocalStream(const StreamInfo& info) {
  for (auto& i : list_) i->UnbindLocalStream(info);
}

void InterceptorChain::BindRemoteStream(const StreamInfo& info) {
  for (auto& i : list_) i->BindRemoteStream(info);
}

void InterceptorChain::OnRemoteRtp(const RtpHeader& header, size_t wireSize, base::SteadyTime now) {
  for (auto& i : list_) i->OnRemoteRtp(header, wireSize, now);
}

base::SteadyTime InterceptorChain::Tick(base::SteadyTime now) {
  base::SteadyTime next = kNoTick;
  // kNoTick is the largest time, so a real due time always wins; an empty chain returns kNoTick.
  // Interceptors run even when only another was due.
  for (auto& i : list_) next = std::min(next, i->Tick(now));
  return next;
}

void InterceptorChain::BindTickWaker(std::function<void()> wake) {
  for (auto& i : list_) i->BindTickWaker(wake);
}

base::Error InterceptorChain::Close() {
  base::Error first;
  for (auto& i : list_) {
    base::Error err = i->Close();
    // A failure doesn't stop the loop, so the remaining interceptors are still closed.
    if (err && !first) first = err;
  }
  return first;
}

void InterceptorRegistry::Add(std::shared_ptr<InterceptorFactory> factory) {
  factories_.push_back(std::move(factory));
}

base::Result<std::shared_ptr<InterceptorChain>> InterceptorRegistry::Build(base::Clock& clock) const {
  std::vector<std::shared_ptr<Interceptor>> list;
  for (const auto& f : factories_) {
    ASSIGN_OR_RETURN(auto i, f->NewInterceptor(clock));
    list.push_back(std::move(i));
  }
  return std::make_shared<InterceptorChain>(std::move(list));
}

namespace {
class FnFactory : public InterceptorFactory {
 public:
  explicit FnFactory(std::function<base::Result<std::shared_ptr<Interceptor>>(base::Clock&)> make)
      : make_(std::move(make)) {}
  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(base::Clock& clock) override { return make_(clock); }

 private:
  std::function<base::Result<std::shared_ptr<Interceptor>>(base::Clock&)> make_;
};
}  // namespace

std::shared_ptr<InterceptorFactory> FactoryOf(
    std::function<base::Result<std::shared_ptr<Interceptor>>(base::Clock&)> make) {
  return std::make_shared<FnFactory>(std::move(make));
}

}  // namespace rtc
