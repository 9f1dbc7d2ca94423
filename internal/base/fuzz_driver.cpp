/*
 * Runs a fuzz target from a plain main, without a fuzzing engine. The command line picks the mode:
 * replay named files, write the built-in seeds out as files, or run each seed and then random
 * mutations of them. One generator in Mutator makes the random choices, so a run repeats when the
 * seed number, the seed inputs and the standard library are the same. The signal handler reads the
 * global run number to report where a crash happened.
 */
#include "internal/base/fuzz_driver.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace base {
namespace {

constexpr size_t kMaxInput = 1 << 16;

// Stays -1 while files or unmutated seeds run, so a crash reported in run -1 came before the first
// mutation. Its type is one a signal handler may read.
volatile sig_atomic_t currentRun = -1;

// Names the run that crashed; the driver is deterministic, so rerunning with
// the same seed reaches it again.
void onCrash(int sig) {
  char buf[96];
  int n = snprintf(buf, sizeof buf, "fuzz: signal %d in run %ld (rerun with the same --seed)\n", sig,
                   static_cast<long>(currentRun));
  if (n > 0) (void)!write(2, buf, static_cast<size_t>(n));
  // With the default action back in place, raising the signal again ends the process by that
  // signal, so the caller sees a crash and not a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // Works on its own copy, so the seeds stay as they are and a splice never reads from the vector
  // it is growing. The seed list must not be empty, as step picks from it by index. The size limit
  // is applied once, after all steps.
  std::vector<uint8_t> Mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& seeds) {
    int steps = 1 + static_cast<int>(below(8));
    for (int i = 0; i < steps; i++) step(in, seeds);
    if (in.size() > kMaxInput) in.resize(kMaxInput);
    return in;
  }

  // Gives 0 to n - 1, and 0 for n = 0 without drawing a number.
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  void step(std::vector<uint8_t>& b, const std::vector<std::vector<uint8_t>>& seeds) {
    static constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, 0x3a, 0x0d, 0x0a, 0x20};
    // An empty input can only grow: cases 2 to 8 need at least one byte, so the draw is held to 0
    // and 1.
    switch (below(b.empty() ? 2 : 9)) {
      case 0: {  // insert a few bytes
        size_t at = below(b.size() + 1), n = 1 + below(8);
        std::vector<uint8_t> add(n);
        for (auto& c : add) c = static_cast<uint8_t>(below(256));
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), add.begin(), add.end());
        break;
      }
      case 1: {  // splice in part of another seed
        const auto& o = seeds[below(seeds.size())];
        if (o.empty()) break;
        // With 10 bytes and from = 7, below(3) is at most 2, so n is at most 3 and the range ends
        // inside the seed.
        size_t from = below(o.size()), n = 1 + below(o.size() - from);
        size_t at = below(b.size() + 1);
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), o.begin() + static_cast<ptrdiff_t>(from),
                 o.begin() + static_cast<ptrdiff_t>(from + n));
        break;
      }
      case 2:
        b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 3:
        b[below(b.size())] = static_cast<uint8_t>(below(256));
        break;
      case 4:
        b[below(b.size())] = kInteresting[below(sizeof kInteresting)];
        break;
      case 5: {  // a 16-bit field (lengths, counts) to an edge value
        if (b.size() < 2) break;
        static constexpr uint16_t kEdges[] = {0, 1, 2, 3, 0x7fff, 0x8000, 0xffff, 0x00ff, 0x0100};
        // Leaves room for the second byte; the value goes in high byte first, so 0x0100 is written
        // as 01 00.
        size_t at = below(b.size() - 1);
        uint16_t v = kEdges[below(std::size(kEdges))];
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
        break;
      }
      case 6: {  // erase a range
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 16));
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 7:  // cut the end
        // The new size is below the old one, so at least one byte goes and the input may end up
        // empty.
        b.resize(below(b.size()));
        break;
      case 8: {  // repeat a range
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 32));
        // Copied out first, because a vector can't insert a range of its own elements.
        std::vector<uint8_t> part(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), part.begin(), part.end());
        break;
      }
    }
  }

  std::mt19937 rng_;
};

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The seed files of a corpus folder, in name order so runs repeat.
bool readCorpus(const std::string& dir, std::vector<std::vector<uint8_t>>& seeds) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.push_back(e.path().string());
  }
  if (ec) {
    fprintf(stderr, "fuzz: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto data = readFile(n);
    if (!data) {
      fprintf(stderr, "fuzz: cannot read %s\n", n.c_str());
      return false;
    }
    if (data->size() > kMaxInput) data->resize(kMaxInput);
    seeds.push_back(std::move(*data));
  }
  return true;
}

}  // namespace
}  // namespace base

int main(int argc, char** argv) {
  long runs = 20000;
  // A loaded machine (or a sanitizer) may run the mutations slower: stop at
  // this many seconds rather than outrun the test's time-out.
  long maxSeconds = 0;
  uint32_t seed = 1;
  std::vector<std::string> files, corpora;
  std::string seedDir;
  // An option without its value, or an unknown one, falls through to the file list and is then
  // replayed as a path.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--max-seconds" && i + 1 < argc) maxSeconds = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--corpus" && i + 1 < argc) corpora.push_back(argv[++i]);
    else if (a == "--write-seeds" && i + 1 < argc) seedDir = argv[++i];
    else files.push_back(a);
  }
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(sig, base::onCrash);

  if (!files.empty()) {
    for (const auto& f : files) {
      auto data = base::readFile(f);
      if (!data) {
        fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
        return 2;
      }
      LLVMFuzzerTestOneInput(data->data(), data->size());
    }
    return 0;
  }

  auto seeds = FuzzSeeds();
  if (!seedDir.empty()) {
    for (size_t i = 0; i < seeds.size(); i++) {
      std::ofstream out(seedDir + "/seed-" + std::to_string(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
      if (!out) {
        fprintf(stderr, "fuzz: cannot write into %s\n", seedDir.c_str());
        return 2;
      }
    }
    return 0;
  }
  for (const auto& dir : corpora) {
    if (!base::readCorpus(dir, seeds)) return 2;
  }
  // Mutate needs something to index; one empty input is enough to start from.
  if (seeds.empty()) seeds.push_back({});
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  base::Mutator m(seed);
  std::vector<uint8_t> input;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  long r = 0;
  for (; r < runs; r++) {
    // The clock is read every 64 runs, so up to 64 more inputs may run after the limit passes.
    // Breaking before the call keeps r equal to the runs completed.
    if (maxSeconds > 0 && r % 64 == 0 && std::chrono::steady_clock::now() > end) break;
    base::currentRun = r;
    // Mostly a fresh mutation of a seed, sometimes a mutation of the last input,
    // which walks further from the valid forms.
    input = m.Mutate(m.below(4) == 0 && !input.empty() ? input : seeds[m.below(seeds.size())], seeds);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  printf("fuzz: %ld runs from %zu seeds, seed %u: no findings%s\n", r, seeds.size(), seed,
         r < runs ? " (stopped at the time limit)" : "");
  return 0;
}
