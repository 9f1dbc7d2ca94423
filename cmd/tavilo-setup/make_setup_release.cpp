// Build step: zips the agent's own programs into the release the setup
// program carries, each program and library signed by a test publisher under
// a root made for this build (never the product's keys). Only the local
// build, which needs no signatures, can install it; every other build
// refuses a release that its own publisher root did not sign.
//
//   make_setup_release OUT.zip ROOT.pem PUBLISHER NAME=PATH...
//
// ROOT.pem receives the build's root, so tests can check the signatures.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/platform/authenticode/test_signing.h"
#include "internal/update/release_maker.h"

namespace {

bool signedKind(const std::string& name) {
  for (const char* ext : {".exe", ".dll", ".so"}) {
    std::string e = ext;
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_setup_release: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("use: make_setup_release OUT.zip ROOT.pem PUBLISHER NAME=PATH...");
  std::string out = argv[1], rootPem = argv[2], publisher = argv[3];
  auto root = platform::authenticode::TestAuthority::New("Tavilo Build Test Root");
  auto signer = root.Issue(publisher, {publisher});
  std::vector<update::ZipEntry> entries;
  const std::string stage = out + ".files";
  if (base::Error err = base::MakeDirs(stage, 0755)) return fail(err.Text());
  for (int i = 4; i < argc; i++) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return fail("not NAME=PATH: " + arg);
    std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
    auto data = base::ReadFile(path);
    if (!data.ok()) return fail(data.error().Text());
    entries.push_back({name, *data});
    if (!signedKind(name)) continue;
    // Signed as a copy of the bytes that go into the archive; the signature
    // file would otherwise land beside the source.
    std::string copy = stage + "/" + name;
    if (base::Error err = base::WriteFileAtomic(copy, *data, 0644)) return fail(err.Text());
    if (base::Error err = signer.Sign(copy)) return fail("sign " + copy + ": " + err.Text());
    auto sig = base::ReadFile(copy + ".p7s");
    if (!sig.ok()) return fail(sig.error().Text());
    entries.push_back({name + ".p7s", *sig});
  }
  if (base::Error err = update::MakeZip(out, entries)) return fail(err.Text());
  if (base::Error err = base::WriteFileAtomic(rootPem, root.Pem(), 0644)) return fail(err.Text());
  return 0;
}
