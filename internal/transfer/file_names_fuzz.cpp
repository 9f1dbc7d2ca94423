// What the browser sends on the files channel that becomes a frame or a
// name on disk: a decoded frame never holds more than a chunk, and every
// name the rules let through can be created inside the transfer folder.
#include <string>

#include "internal/base/fuzz_driver.h"
#include "internal/transfer/protocol.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  auto bytes = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  return {bytes(*transfer::EncodeBinaryChunk("0f8fad5b-d9cb-469f-a165-70867728950e", 3, "data")),
          bytes("Photos/2024/a.jpg"), bytes("a/b\\c.txt"), bytes("../x"), bytes("Trip/CON.txt"), bytes("  ..  ")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = transfer::DecodeBinaryChunk(in)) {
    if (c->data.size() > transfer::kBinaryChunkBytes) FuzzFail("a frame carried more than a chunk");
    if (!transfer::ParseUUID(c->id)) FuzzFail("a decoded id is not a UUID");
    auto again = transfer::EncodeBinaryChunk(c->id, c->index, c->data);
    if (!again || *again != in) FuzzFail("a decoded frame does not encode to itself");
  }
  auto [name, ok] = transfer::SafeFilename(in);
  if (ok && (name.empty() || name == "." || name == ".." || name.size() > 240 ||
             name.find_first_of(std::string("/\\\0", 3)) != std::string::npos))
    FuzzFail("SafeFilename let through a name that is not one element");
  if (auto p = transfer::SafeRelativePath(in)) {
    if (p->size() > transfer::kMaxPathBytes || p->front() == '/')
      FuzzFail("SafeRelativePath let through a path that leaves the folder");
    size_t i = 0;
    while (i <= p->size()) {
      size_t j = p->find('/', i);
      if (j == std::string::npos) j = p->size();
      std::string e = p->substr(i, j - i);
      if (e.empty() || e == "." || e == "..") FuzzFail("SafeRelativePath let through an empty, . or .. element");
      i = j + 1;
    }
  }
  if (transfer::UsableOnDisk(in)) {
    if (in.find('\0') != std::string_view::npos || in.find(':') != std::string_view::npos || in.front() == '/')
      FuzzFail("UsableOnDisk let through a name this computer can't hold");
  }
  return 0;
}
