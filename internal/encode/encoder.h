// The video encoder contract: what the session's encoder factories and media
// pipeline program against. Three kinds implement it: H.264 through Media
// Foundation (hardware or software transform), H.264 through NVENC, and VP8 or
// VP9 through libvpx. Each constructor checks the configuration before any
// native code runs, and every Encode checks the frame first.
//
//   encode::Config cfg{.Width = 1920, .Height = 1080, .Bitrate = 8'000'000, .Framerate = 30};
//   ASSIGN_OR_RETURN(std::unique_ptr<encode::Encoder> enc, encode::NewVPX("VP9", cfg));
//   ASSIGN_OR_RETURN(encode::AccessUnits units, enc->Encode(picture, /*keyframe=*/true));
//   for (const encode::AccessUnit& u : units) send(u.Data, u.Time);
//
// One encoder is used from one thread at a time, but its calls are serialised
// under its own lock anyway; different encoders are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace encode {

// One picture, borrowed for the duration of Encode: 4 bytes a pixel in blue,
// green, red, alpha order, rows top to bottom, Stride bytes between row starts.
// Pix must hold at least 4*Width + Stride*(Height-1) bytes (the last row need
// not be padded). Time is when it was captured; the access units made of it
// carry it on.
struct Frame {
  std::span<const uint8_t> Pix;
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  base::SteadyTime Time{};
};

// One compressed access unit (H.264 as Annex-B with start codes, VP8/VP9 as
// one frame), owned by the caller. Time is the capture time of the picture it
// encodes, which is an earlier frame's when the encoder gives its output late.
struct AccessUnit {
  std::vector<uint8_t> Data;
  base::SteadyTime Time{};
  bool Keyframe = false;  // an intra picture (an IDR in H.264)
};
// What one Encode gives, in stream order: usually one unit; none when the
// encoder kept the picture; more when it also hands out earlier output.
using AccessUnits = std::vector<AccessUnit>;

// H.264 profile of a configuration.
enum class Profile : int64_t {
  kConstrainedBaseline = 0,
  kHigh = 1,
  kHigh444 = 2,
};
// "Constrained Baseline", "High", "High 4:4:4"; "unknown profile" otherwise.
std::string ProfileString(Profile p);

// What an encoder is opened with. Values are handed to the native layers as
// 32-bit integers; the constructors refuse values that do not fit.
struct Config {
  int64_t Width = 0;
  int64_t Height = 0;
  encode::Profile Profile = encode::Profile::kConstrainedBaseline;  // H.264 only
  int64_t Level = 0;      // H.264 level_idc; 0 lets the encoder choose
  int64_t Bitrate = 0;    // bits per second
  int64_t Framerate = 0;  // frames per second
  // libvpx: at most this many threads; 0: as many as the processors allow.
  int64_t Threads = 0;
};

// The result of a probe.
struct Capabilities {
  bool Available = false;
  bool FullChroma = false;  // can encode High 4:4:4 (NVENC only)
  int64_t MaxWidth = 0;     // 0 where the probe does not report it
  int64_t MaxHeight = 0;
  int64_t MaxLevel = 0;     // highest level_idc; 0 where not reported
  std::string Name;         // the transform's name (Media Foundation only)
  std::string Reason;       // why the encoder is unavailable
  bool Transient = false;   // the failure may pass (NVENC only)
  // The encoder takes Constrained Baseline only (a Media Foundation transform
  // that refuses the High profile).
  bool BaselineOnly = false;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Releases the encoder; a second call does nothing. Later Encode and
  // SetRates fail with ErrEncoderClosed().
  virtual void Close() = 0;
  // The access units the encoder gives for this frame, each to be sent as a
  // frame of its own at its own Time. `keyframe` forces an intra picture (an
  // IDR in H.264).
  virtual base::Result<AccessUnits> Encode(const Frame& frame, bool keyframe) = 0;
  // The display name fixed at open.
  virtual std::string Name() const = 0;
  // Changes the targets without reopening; after an error the previous rates
  // stay in force.
  virtual base::Error SetRates(int64_t bitrate, int64_t framerate) = 0;
};

// The one error value every closed encoder returns: "encode: encoder closed".
const base::Error& ErrEncoderClosed();

// Probes. Media Foundation (per kind) and libvpx are probed once per process;
// concurrent first callers wait for the one probe. NVENC is probed again while
// its last result is transient.
Capabilities ProbeMediaFoundation(bool software);
Capabilities ProbeVPX();
Capabilities ProbeNVENC();

// Constructors; each refuses in a fixed order before anything is opened.
base::Result<std::unique_ptr<Encoder>> NewMediaFoundation(const Config& cfg, bool software);
base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config& cfg);
// codec is exactly "VP8" or "VP9"; Profile and Level are ignored.
base::Result<std::unique_ptr<Encoder>> NewVPX(std::string_view codec, const Config& cfg);

}  // namespace encode
