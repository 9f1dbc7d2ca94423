// The setup program: installs the release it carries machine-wide, through a
// dialog or, with --quiet, on the terminal.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavilo-setup/embedded_release.h"
#include "internal/env/env.h"
#include "internal/setup/setup.h"
#include "internal/setup/setup_dialog.h"

int main(int argc, char** argv) {
  setup::Facilities f = setup::DefaultFacilities(env::Current(), setup::EmbeddedRelease());
  std::vector<std::string> args(argv + 1, argv + argc);
  return setup::Main(args, f, std::cout, std::cerr, [&f]() -> int {
    auto host = setup::NewDialogHost();
    return setup::Interactive(f, *host);
  });
}
