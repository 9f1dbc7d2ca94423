// Fuzz targets for the parsers of outside input. Each target file defines
// LLVMFuzzerTestOneInput (it aborts when an input breaks one of the parser's
// promises) and FuzzSeeds, and keeps more starting inputs as files in the
// folder fuzz/<target> beside it. Built with clang and TAVILO_LIBFUZZER,
// libFuzzer drives the target; built otherwise, fuzz_driver.cpp does: the
// seeds first, then a fixed number of seeded random mutations of them, so a
// run under ctest is short and the same every time.
//
//   sdp_fuzz --runs 20000 --seed 7 --corpus fuzz/sdp_fuzz   # mutations
//   sdp_fuzz crash-input.bin                                # replay files
//   sdp_fuzz --write-seeds corpus/                          # FuzzSeeds as files
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Valid inputs the mutations start from, besides the corpus files.
std::vector<std::vector<uint8_t>> FuzzSeeds();

// Aborts with `what` on stderr: a broken promise is a finding.
[[noreturn]] inline void FuzzFail(const char* what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}
