#include <malloc.h>

#include "cmd/tavilo/entry.h"

// "1" in the windowed build, "" in the console build.
#ifndef TAVILO_WINDOWED_BUILD
#define TAVILO_WINDOWED_BUILD ""
#endif

namespace {

// Set before the first thread starts. glibc raises its mmap threshold to the
// largest block freed (a picture of a large screen, megabytes) and its trim
// threshold to twice that, and each session's fresh threads take arenas of
// their own, so what a session freed stayed in those arenas and the agent
// grew by megabytes a session. A fixed threshold keeps the trim threshold at
// its 128 KiB (freed tops go back to the system) and two arenas shared by
// all threads are reused by every session. The threshold sits above the
// buffers the encoder layer takes each frame (up to 1920x1080: NV12 in,
// room for the picture out, 3 and 6 MiB), which would otherwise be mapped
// and faulted in afresh every frame; larger blocks are mapped.
void limitAllocatorCaches() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  limitAllocatorCaches();
  return tavilo::Main(argc, argv, TAVILO_WINDOWED_BUILD);
}
