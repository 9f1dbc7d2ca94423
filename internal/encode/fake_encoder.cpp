/*
 * Plays back scripted results and records the calls it receives, with all changing state behind
 * one mutex so a test can script and observe while other code encodes. Encode tests the frame,
 * then the closed flag, records the call, and only then takes a queued error or builds output.
 * SetRates follows a similar path but records just the calls that succeed.
 */
#include "internal/encode/fake_encoder.h"

#include "internal/base/format.h"

namespace encode {

FakeEncoder::FakeEncoder(std::string name, int width, int height)
    : name_(std::move(name)), width_(width), height_(height) {}

void FakeEncoder::Close() {
  std::lock_guard lock(mu_);
  // Counts repeated calls too, so a double Close shows up even though closed_ stays true.
  ++closeCount_;
  closed_ = true;
}

base::Result<AccessUnits> FakeEncoder::Encode(const Frame& frame, bool keyframe) {
  // The size members are const, so this runs without the lock; a bad frame is reported as such
  // even after Close.
  if (frame.Width != width_ || frame.Height != height_) {
    return base::Errorf("fake: frame is %dx%d, encoder is %dx%d", frame.Width, frame.Height, width_,
                        height_);
  }
  if (frame.Stride < 4 * frame.Width || frame.Height < 1 ||
      frame.Pix.size() < size_t(4 * frame.Width) + size_t(frame.Stride) * size_t(frame.Height - 1)) {
    return base::Errorf("fake: frame buffer too small for %dx%d stride %d", frame.Width,
                        frame.Height, frame.Stride);
  }
  std::lock_guard lock(mu_);
  if (closed_) return ErrEncoderClosed();
  // Recorded before the error queue is read, so a call that fails by script still appears in
  // Calls().
  calls_.push_back({frame.Width, frame.Height, keyframe});
  if (!encodeErrs_.empty()) {
    base::Error err = encodeErrs_.front();
    encodeErrs_.pop_front();
    return err;
  }
  // Kept units go first to preserve stream order. A scripted error returns before this point and
  // leaves them for the next success. The clear is needed because a moved-from vector has
  // unspecified contents.
  AccessUnits out = std::move(held_);
  held_.clear();
  // Keyframe bytes take precedence over the output size, even when that size is 0.
  if (keyframe && !keyData_.empty()) {
    out.push_back({keyData_, frame.Time, true});
  } else if (outputSize_ > 0) {
    out.push_back({std::vector<uint8_t>(outputSize_, 0xAB), frame.Time, keyframe});
    out.back().Data[0] = keyframe ? 1 : 0;
  }
  if (holdNext_) {
    holdNext_ = false;
    // Keeps everything due from this call, including units kept earlier. Holding A and then B
    // makes the third call return A, B, C.
    held_ = std::move(out);
    return AccessUnits{};
  }
  return out;
}

base::Error FakeEncoder::SetRates(int64_t bitrate, int64_t framerate) {
  if (bitrate < 1 || framerate < 1) {
    return base::Errorf("fake: bitrate %d and framerate %d must be positive", bitrate, framerate);
  }
  std::lock_guard lock(mu_);
  if (closed_) return ErrEncoderClosed();
  if (!ratesErrs_.empty()) {
    base::Error err = ratesErrs_.front();
    ratesErrs_.pop_front();
    return err;
  }
  // Not reached when a scripted error is returned, so Rates() lists accepted changes only.
  rates_.push_back({bitrate, framerate});
  return {};
}

void FakeEncoder::FailNextEncode(base::Error err) {
  std::lock_guard lock(mu_);
  encodeErrs_.push_back(std::move(err));
}

void FakeEncoder::FailNextSetRates(base::Error err) {
  std::lock_guard lock(mu_);
  ratesErrs_.push_back(std::move(err));
}

void FakeEncoder::SetKeyframeData(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  keyData_ = std::move(bytes);
}

void FakeEncoder::SetOutputSize(size_t bytes) {
  std::lock_guard lock(mu_);
  outputSize_ = bytes;
}

void FakeEncoder::HoldNextUnit() {
  std::lock_guard lock(mu_);
  holdNext_ = true;
}

std::vector<FakeEncoder::EncodeCall> FakeEncoder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeEncoder::RatesCall> FakeEncoder::Rates() const {
  std::lock_guard lock(mu_);
  return rates_;
}

bool FakeEncoder::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeEncoder::CloseCount() const {
  std::lock_guard lock(mu_);
  return closeCount_;
}

}  // namespace encode
