// The update test's update host content: releases of the given files, each
// program signed by a test publisher under a test root and described by a
// manifest signed with a test channel key, as the stand-in update host
// (e2e/update-host/server.js) serves them. Never the product's keys.
//
//   make_update_site OUT VERSION NAME=PATH... [-- VERSION NAME=PATH...]
//
// OUT/site/windows/<channel>/tavilo-VERSION.zip   the archive
// OUT/VERSION.json                                its manifest envelope, to
//                                                 publish as latest.json
// OUT/root.pem, OUT/trust.json                    what the updater trusts
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/update/release_maker.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "make_update_site: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("use: make_update_site OUT VERSION NAME=PATH... [-- VERSION NAME=PATH...]");
  const std::string out = argv[1];
  if (base::Error err = base::MakeDirs(out + "/work", 0755)) return fail(err.Text());
  update::ReleaseMaker maker(out + "/work");
  const std::string site = out + "/site" + maker.channel.Directory();
  if (base::Error err = base::MakeDirs(site, 0755)) return fail(err.Text());

  for (int i = 2; i < argc;) {
    const std::string version = argv[i++];
    std::vector<update::ZipEntry> files;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
      std::string arg = argv[i];
      size_t eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) return fail("not NAME=PATH: " + arg);
      auto data = base::ReadFile(arg.substr(eq + 1));
      if (!data.ok()) return fail(data.error().Text());
      files.push_back({arg.substr(0, eq), std::move(*data)});
    }
    if (i < argc) ++i;  // the "--"
    if (files.empty()) return fail("release " + version + " has no files");
    update::Release r = maker.Make(version, files);
    auto archive = base::ReadFile(r.archive);
    if (!archive.ok()) return fail(archive.error().Text());
    std::string name = r.manifest.URL.substr(r.manifest.URL.find_last_of('/') + 1);
    if (base::Error err = base::WriteFileAtomic(site + name, *archive, 0644)) return fail(err.Text());
    if (base::Error err = base::WriteFileAtomic(out + "/" + version + ".json", r.envelope, 0644)) {
      return fail(err.Text());
    }
  }
  base::Json trust = {{"host", maker.trust.updateHost},       {"channel", maker.channel.Name},
                      {"publicKey", maker.channel.PublicKey}, {"publisher", maker.trust.publisher},
                      {"pinnedRoot", maker.trust.pinnedRoot}, {"rootPem", out + "/root.pem"}};
  if (base::Error err = base::WriteFileAtomic(out + "/root.pem", maker.root.Pem(), 0644)) return fail(err.Text());
  if (base::Error err = base::WriteFileAtomic(out + "/trust.json", base::DumpCompact(trust), 0644)) {
    return fail(err.Text());
  }
  return 0;
}
