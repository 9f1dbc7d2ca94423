// Pieces of the NVENC layer that tests reach directly: a driver loaded from
// given libraries (the process-wide one is loaded once from the system's),
// the probe and open over such a driver, the status text and what an open
// encoder was configured with.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include "internal/encode/nvenc.h"

extern "C" {

// The driver's file names on this platform.
#define NVENC_CUDA_LIBRARY "libcuda.so.1"
#define NVENC_ENCODE_LIBRARY "libnvidia-encode.so.1"

// The entry points of one loaded driver, read-only once loaded.
struct nvenc_driver {
  tcuInit* cuInit;
  tcuDeviceGetCount* cuDeviceGetCount;
  tcuDeviceGet* cuDeviceGet;
  tcuDevicePrimaryCtxRetain* cuDevicePrimaryCtxRetain;
  tcuDevicePrimaryCtxRelease* cuDevicePrimaryCtxRelease;
  tcuCtxPushCurrent_v2* cuCtxPushCurrent;
  tcuCtxPopCurrent_v2* cuCtxPopCurrent;
  NV_ENCODE_API_FUNCTION_LIST api;
  CUdevice device;
  char failure[NVENC_REASON_SIZE];  // empty when loading succeeded
};

// Loads `drv` from the CUDA library `cuda` and the NVENC library `encode`,
// each a full path or a file name for platform::library::Load. A failure is
// left in drv->failure.
void nvenc_driver_load(nvenc_driver* drv, const char* cuda, const char* encode);
// The process-wide driver, loaded once from the system's driver libraries
// (platform::library::LoadDriver); its failure is final.
const nvenc_driver* nvenc_load(void);

void nvenc_probe_with(const nvenc_driver* drv, nvenc_caps* caps);
nvenc_encoder* nvenc_open_with(const nvenc_driver* drv, const nvenc_config* cfg, char* reason);

// A status as the driver returns it: any 32-bit value, named or not.
typedef int32_t nvenc_status;

// "<function>: NV_ENC_ERR_<name> (<status>)", then ": " and the session's
// last error text when there is a session and it has one.
void nvenc_status_text(char* reason, const nvenc_driver* drv, void* session, const char* function,
                       nvenc_status status);

// The initialisation parameters the encoder runs with; their encodeConfig
// points to its configuration.
const NV_ENC_INITIALIZE_PARAMS* nvenc_encoder_params(const nvenc_encoder* e);

}  // extern "C"
