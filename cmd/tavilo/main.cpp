#include "cmd/tavilo/entry.h"

// "1" in the windowed build, "" in the console build.
#ifndef TAVILO_WINDOWED_BUILD
#define TAVILO_WINDOWED_BUILD ""
#endif

int main(int argc, char** argv) { return tavilo::Main(argc, argv, TAVILO_WINDOWED_BUILD); }
