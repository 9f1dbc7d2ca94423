// The console host's records as a peer may send them: the input is read
// both as a response record (the client's side) and as a request's JSON
// text (the host's side). Whatever decodes encodes back to what was read:
// a response record byte for byte, a request to an equal request.
#include "internal/base/fuzz_driver.h"
#include "internal/consolewindows/protocol.h"

namespace {

void asResponse(std::span<const uint8_t> in) {
  consolewindows::Response r;
  if (consolewindows::DecodeResponse(in, r)) return;
  std::vector<uint8_t> again = consolewindows::EncodeResponse(r);
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) {
    FuzzFail("a decoded record encodes differently");
  }
}

void asRequest(std::span<const uint8_t> in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  auto r = consolewindows::DecodeRequest(text);
  if (!r.ok()) return;
  auto back = consolewindows::DecodeRequest(consolewindows::EncodeRequest(*r));
  if (!back.ok()) FuzzFail("an encoded request does not decode");
  // NaN can't come out of JSON, so equality holds field by field.
  if (!(*back == *r)) FuzzFail("a request changed in a round trip");
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  consolewindows::Response res;
  res.Error = "e";
  res.Caps.Session = "windows";
  uint8_t pix[16] = {1, 2, 3, 4};
  res.Frame = pix;
  res.Width = res.Height = 2;
  res.Stride = 8;
  res.Cursor = {.Serial = 3, .Width = 1, .Height = 1, .Pixels = {0xFF00FF00u}};
  res.Displays = {desktop::Display{.ID = 5, .Name = "Main", .Width = 2, .Height = 2, .IsMain = true}};
  res.DisplayNotice = "display-disconnected";
  consolewindows::Request req;
  req.Method = "key";
  req.Code = "KeyA";
  req.Modifiers.NumLock = true;
  req.DeltaX = 1.25;
  std::string text = consolewindows::EncodeRequest(req);
  return {consolewindows::EncodeResponse(res), consolewindows::EncodeResponse({}),
          std::vector<uint8_t>(text.begin(), text.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  asResponse(in);
  asRequest(in);
  return 0;
}
