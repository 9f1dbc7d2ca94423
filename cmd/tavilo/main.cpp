#include <malloc.h>

#include "cmd/tavilo/entry.h"

// "1" in the windowed build, "" in the console build.
#ifndef TAVILO_WINDOWED_BUILD
#define TAVILO_WINDOWED_BUILD ""
#endif

namespace {

// Set before the first thread starts. glibc raises its mmap threshold to the
// largest block freed (a picture of a large screen, megabytes), and from then
// on frame-sized buffers come from the arenas of each session's fresh
// threads and stay there when freed, so the agent grew by megabytes a session
// between sessions. A fixed threshold gives every block of 128 KiB or more
// back to the system when it is freed, and a few arenas shared by all threads
// keep what smaller blocks leave behind from multiplying by the thread count.
void limitAllocatorCaches() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  limitAllocatorCaches();
  return tavilo::Main(argc, argv, TAVILO_WINDOWED_BUILD);
}
