// Which video encoders this computer has, hidden behind one interface. The
// model makes the factory once at start (NewEncoderFactory) and hands each
// new session ForSession() of it, or the factory itself when that is null.
// Preference: NVENC, then Media Foundation hardware, then Media Foundation
// software; libvpx VP9 and VP8 beside whichever H.264 encoder is chosen.
// After an H.264 open failure on the GPU, new sessions get the Media
// Foundation factory for 5 minutes.
//
//   std::shared_ptr<EncoderFactory> f = NewEncoderFactory();
//   auto perSession = f->ForSession() ? f->ForSession() : f;
//   for (const Codec& c : perSession->Codecs()) offer(c);
//   ASSIGN_OR_RETURN(auto enc, perSession->New(answer, 1920, 1080, 8'000'000, 30));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/encode/encoder.h"
#include "internal/session/policy.h"

namespace session {

class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  // Most preferred first.
  virtual std::vector<Codec> Codecs() const = 0;
  virtual base::Result<std::unique_ptr<encode::Encoder>> New(const Codec& codec, int64_t width,
                                                             int64_t height, int64_t bitrate,
                                                             int64_t framerate) = 0;
  // An encoder that is quicker to open and to encode its first picture than
  // New's, for a session's first pictures while New's gets ready; an error
  // when New's is as quick. (libvpx VP9 on one thread: on eight its first
  // picture also sets up seven more threads' state, about 45 MB at any size,
  // several times the whole start of the one-thread encoder.)
  virtual base::Result<std::unique_ptr<encode::Encoder>> NewQuickStart(const Codec& codec, int64_t width,
                                                                       int64_t height, int64_t bitrate,
                                                                       int64_t framerate) {
    (void)codec, (void)width, (void)height, (void)bitrate, (void)framerate;
    return base::Error::New("no quicker encoder to start with");
  }
  // Largest picture a software encoder of this factory is meant for; 0: none.
  virtual int64_t SoftwareMaxPixels() const = 0;
  virtual std::string Version() const = 0;
  // The view one new session gets, or null when the factory itself serves.
  virtual std::shared_ptr<EncoderFactory> ForSession() { return nullptr; }
};

// What the factories use of the encoder package; tests replace them.
struct EncoderBackends {
  std::function<encode::Capabilities()> probeNVENC = encode::ProbeNVENC;
  std::function<encode::Capabilities(bool)> probeMediaFoundation = encode::ProbeMediaFoundation;
  std::function<encode::Capabilities()> probeVPX = encode::ProbeVPX;
  std::function<base::Result<std::unique_ptr<encode::Encoder>>(const encode::Config&)> newNVENC =
      encode::NewNVENC;
  std::function<base::Result<std::unique_ptr<encode::Encoder>>(const encode::Config&, bool)>
      newMediaFoundation = encode::NewMediaFoundation;
  std::function<base::Result<std::unique_ptr<encode::Encoder>>(std::string_view,
                                                               const encode::Config&)>
      newVPX = encode::NewVPX;
  // TAVILO_VIDEO
  std::string video;
  base::Clock* clock = nullptr;  // the real clock when null
};

// The model's factory, from the environment and the real encoders.
std::shared_ptr<EncoderFactory> NewEncoderFactory();
std::shared_ptr<EncoderFactory> NewEncoderFactory(EncoderBackends backends);

// "640c" and "42e0" with the level (clamped to 31..52) as two hex digits.
std::vector<Codec> h264Codecs(int64_t maxLevel);
// Profile and level from the codec's profile-level-id.
encode::Config h264Config(const Codec& codec, int64_t width, int64_t height, int64_t bitrate,
                          int64_t framerate);

}  // namespace session
