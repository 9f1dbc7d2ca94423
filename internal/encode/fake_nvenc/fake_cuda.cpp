// The CUDA driver's exports of the fake driver (libcuda.so.1); a second
// build leaves cuCtxPopCurrent_v2 out.
#include "internal/encode/fake_nvenc/fake_driver.h"

extern "C" {
// Default visibility exports the symbol even in a build that hides others, and C linkage keeps its
// name unmangled for lookup by name. The fakenv:: qualifier matters: without it the wrapper would
// call itself.
__attribute__((visibility("default"))) CUresult cuInit(unsigned int flags) { return fakenv::cuInit(flags); }
__attribute__((visibility("default"))) CUresult cuDeviceGetCount(int* count) { return fakenv::cuDeviceGetCount(count); }
__attribute__((visibility("default"))) CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  return fakenv::cuDeviceGet(device, ordinal);
}
__attribute__((visibility("default"))) CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
  return fakenv::cuDevicePrimaryCtxRetain(ctx, dev);
}
__attribute__((visibility("default"))) CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  return fakenv::cuDevicePrimaryCtxRelease(dev);
}
__attribute__((visibility("default"))) CUresult cuCtxPushCurrent_v2(CUcontext ctx) { return fakenv::cuCtxPushCurrent(ctx); }
#ifndef FAKENV_OMIT_POP
// Building with FAKENV_OMIT_POP makes a lookup of this one symbol fail while the other exports
// still resolve.
__attribute__((visibility("default"))) CUresult cuCtxPopCurrent_v2(CUcontext* ctx) { return fakenv::cuCtxPopCurrent(ctx); }
#endif
}
