// The console build of a release whose broker never reports healthy: as
// the broker service it ends at once with an error; every other role is the
// agent program's own.
#include <cstdio>
#include <cstring>

#include "cmd/tavilo/entry.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "service-broker") == 0) {
    std::fprintf(stderr, "this release's broker never starts\n");
    return 1;
  }
  return tavilo::Main(argc, argv, "");
}
