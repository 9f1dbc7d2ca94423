// NVENC's exports of the fake driver (libnvidia-encode.so.1); a second
// build leaves NvEncodeAPIGetMaxSupportedVersion out.
#include "internal/encode/fake_nvenc/fake_driver.h"

extern "C" {
__attribute__((visibility("default"))) NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  return fakenv::createInstance(list);
}
#ifndef FAKENV_OMIT_MAX_VERSION
__attribute__((visibility("default"))) NVENCSTATUS NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  return fakenv::maxSupportedVersion(version);
}
#endif
}
