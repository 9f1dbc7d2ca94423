// Desktop-like BGRA pictures for the benchmarks: flat regions, lines of
// text and a window that moves a little every frame.
#pragma once

#include <cstdint>
#include <vector>

std::vector<uint8_t> DesktopFrame(int width, int height, int t);
