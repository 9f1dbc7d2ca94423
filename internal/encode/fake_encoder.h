// A scriptable Encoder for tests of the session and the media pipeline.
//
//   auto fake = std::make_unique<encode::FakeEncoder>("fake VP9", 1280, 720);
//   encode::FakeEncoder* f = fake.get();
//   f->FailNextEncode(base::Error::New("device lost"));
//   ... hand `fake` to the code under test ...
//   EXPECT_EQ(f->Calls().size(), 2u);
//
// Encode checks the frame like the real encoders ("fake: frame is %dx%d,
// encoder is %dx%d", "fake: frame buffer too small ..."), then returns the
// scripted error or one access unit at the frame's time of OutputSize()
// bytes (none at 0) whose first byte is 1 for a keyframe and 0 otherwise.
// Every method is safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/encode/encoder.h"

namespace encode {

class FakeEncoder : public Encoder {
 public:
  struct EncodeCall {
    int width = 0;
    int height = 0;
    bool keyframe = false;
  };
  struct RatesCall {
    int64_t bitrate = 0;
    int64_t framerate = 0;
  };

  FakeEncoder(std::string name, int width, int height);

  void Close() override;
  base::Result<AccessUnits> Encode(const Frame& frame, bool keyframe) override;
  std::string Name() const override { return name_; }
  base::Error SetRates(int64_t bitrate, int64_t framerate) override;

  // Scripts: each queued error is returned by one later call, in order.
  void FailNextEncode(base::Error err);
  void FailNextSetRates(base::Error err);
  void SetOutputSize(size_t bytes);
  // Keyframes give these bytes instead (an H.264 IDR access unit, say).
  void SetKeyframeData(std::vector<uint8_t> bytes);
  // The next successful Encode gives nothing and keeps its unit; the one
  // after gives the kept unit (at its own time) before its own, as an
  // encoder does whose output comes a frame late.
  void HoldNextUnit();

  // Observations.
  std::vector<EncodeCall> Calls() const;
  std::vector<RatesCall> Rates() const;
  bool Closed() const;
  int CloseCount() const;

 private:
  const std::string name_;
  const int width_;
  const int height_;
  mutable std::mutex mu_;
  bool closed_ = false;                 // guarded by mu_
  int closeCount_ = 0;                  // guarded by mu_
  size_t outputSize_ = 100;             // guarded by mu_
  std::vector<uint8_t> keyData_;        // guarded by mu_
  std::deque<base::Error> encodeErrs_;  // guarded by mu_
  std::deque<base::Error> ratesErrs_;   // guarded by mu_
  bool holdNext_ = false;               // guarded by mu_
  AccessUnits held_;                    // guarded by mu_
  std::vector<EncodeCall> calls_;       // guarded by mu_
  std::vector<RatesCall> rates_;        // guarded by mu_
};

}  // namespace encode
