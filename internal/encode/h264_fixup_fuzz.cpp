// The H.264 repair over an encoder's access units. The input's first three
// bytes are the constraint byte, the level and whether the encoder has a
// sequence header; the rest is the access unit, repaired twice by one fixer
// (the second time it has what the first one stored). The repaired unit is
// canonical (4-byte start codes, no AUD or SEI), a rewritten SPS rewrites to
// itself, an IDR gets SPS and PPS in front when any are known, and repairing
// the output again changes nothing.
#include "internal/base/fuzz_driver.h"
#include "internal/encode/h264_fixup.h"

namespace {

using encode::Bytes;
using encode::ByteView;

const Bytes kHeader = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4,
                       0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};

Bytes unit(std::initializer_list<uint8_t> startCode, const Bytes& nal) {
  Bytes out(startCode);
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

void check(const encode::h264Fixup& settings, ByteView in, const std::pair<Bytes, bool>& got, bool header) {
  const Bytes& out = got.first;
  if (out.size() > 3 * in.size() + 2 * kHeader.size() + 64) FuzzFail("the repair grew the unit too much");
  auto units = encode::splitNALs(out);
  Bytes canonical;
  bool idr = false, sps = false, pps = false;
  for (ByteView u : units) {
    canonical.insert(canonical.end(), {0, 0, 0, 1});
    canonical.insert(canonical.end(), u.begin(), u.end());
    switch (u[0] & 0x1F) {
      case 6:
      case 9:
        FuzzFail("an AUD or SEI was kept");
      case 7:
        sps = true;
        if (auto again = encode::rewriteSPS(u, settings.constraints, settings.level); again.ok()) {
          if (*again != Bytes(u.begin(), u.end())) FuzzFail("a rewritten SPS does not rewrite to itself");
        }
        break;
      case 8:
        pps = true;
        break;
      case 5:
        if (!idr && (header || (settings.sps && settings.pps)) && !(sps && pps)) FuzzFail("an IDR without SPS and PPS in front");
        idr = true;
        break;
    }
  }
  if (canonical != out) FuzzFail("the repaired unit is not canonical");
  if (idr != got.second) FuzzFail("the IDR flag does not match the units");
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const Bytes pps = {0x68, 0xCE, 0x38, 0x80}, idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  const Bytes high = {0x67, 0x64, 0x00, 0x29, 0xAD, 0x84, 0x41, 0x00, 0x4B, 0x3F, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xDB, 0x28, 0x0A, 0x00, 0xB6, 0x7F, 0xE0, 0x10};
  auto au = [](std::initializer_list<uint8_t> control, std::initializer_list<Bytes> parts) {
    Bytes out(control);
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  return {au({0xE0, 31, 1}, {unit({0, 0, 1}, {0x09, 0xF0}), unit({0, 0, 1}, idr)}),
          au({0x0C, 0, 0}, {unit({0, 0, 0, 1}, high), unit({0, 0, 1}, pps), unit({0, 0, 1}, {0x06, 0x05, 0x01, 0x80}),
                            unit({0, 0, 1}, idr), unit({0, 0, 1}, {0x65, 0x00, 0x42, 0x21})}),
          au({0xE0, 0, 1}, {unit({0, 0, 1}, {0x41, 0x9A, 0x02, 0x0C})})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  encode::h264Fixup fix{.constraints = data[0], .level = data[1]};
  const bool header = data[2] & 1;
  encode::ParameterSetSource source;
  if (header) source = [] { return std::optional<Bytes>(kHeader); };
  ByteView au(data + 3, size - 3);
  const encode::h264Fixup settings = fix;
  auto first = fix.fix(au, source);
  check(settings, au, first, header);
  const encode::h264Fixup stored = fix;
  auto second = fix.fix(au, source);
  check(stored, au, second, header);

  encode::h264Fixup fresh{.constraints = data[0], .level = data[1]};
  auto again = fresh.fix(first.first, source);
  if (again != first) FuzzFail("repairing the repaired unit changed it");
  return 0;
}
