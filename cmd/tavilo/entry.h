// The program's one entry for all of its roles: picks the environment, then
// dispatches on the exact first word of the command line.
//
//   int main(int argc, char** argv) { return tavilo::Main(argc, argv, "1"); }
#pragma once

#include <string>
#include <vector>

#include "internal/env/env.h"

namespace tavilo {

// `windowedBuild` is "1" in the windowed build and "" in the console build.
// Returns the exit code, or ends the process itself (fail, handlers).
int Main(int argc, char** argv, const char* windowedBuild);

// The dispatch after the environment is picked; `args` excludes the program.
int dispatch(const std::vector<std::string>& args, const env::Environment& e, bool windowed);

// Runs the platform command `word`; false when `word` is none.
bool platformCommand(const std::string& word, const std::vector<std::string>& rest,
                     const env::Environment& e, bool windowed);

// The usage text, with `dir` where the program's name stands.
std::string usageText(const std::string& dir);

}  // namespace tavilo
