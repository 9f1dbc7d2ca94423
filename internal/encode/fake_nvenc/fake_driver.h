// A stand-in NVIDIA driver for tests: the CUDA entry points and NVENC's
// function table that the NVENC layer uses, built as libcuda.so.1 and
// libnvidia-encode.so.1 (thin exports) over this shared state library, which
// tests link to script answers and read what the layer did.
//
//   fakenv::Reset();
//   fakenv::Get().fail["nvEncInitializeEncoder"] = NV_ENC_ERR_INVALID_PARAM;
//   ... nvenc_open fails ...
//   EXPECT_TRUE(fakenv::Balanced());
//
// Every NVENC call checks its structure's version, the handles it was given
// and that the session's context is current on the calling thread. Encoded
// pictures come from openh264 (so they decode), or are the scripted bytes.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fakenv {

struct Script {
  // NvEncodeAPIGetMaxSupportedVersion: major * 16 + minor, and its status.
  uint32_t maxVersion = NVENCAPI_MAJOR_VERSION * 16 + NVENCAPI_MINOR_VERSION;
  NVENCSTATUS maxVersionStatus = NV_ENC_SUCCESS;
  NVENCSTATUS createInstance = NV_ENC_SUCCESS;
  // Leaves this function list entry null ("nvEncEncodePicture"...).
  std::string leaveOut;
  CUresult init = CUDA_SUCCESS;
  CUresult deviceCountResult = CUDA_SUCCESS;
  int deviceCount = 1;
  CUresult deviceGet = CUDA_SUCCESS;
  CUresult retain = CUDA_SUCCESS;
  // Status of every later call of an NVENC function, by its name.
  std::map<std::string, NVENCSTATUS> fail;
  bool h264 = true;       // among the codec GUIDs
  bool argb = true;       // among the H.264 input formats
  bool high444 = true;    // among the profile GUIDs
  uint32_t codecCount = 0;  // when nonzero, the GUID count reported (past the array too)
  // Capability answers; a query of a capability in capsFail fails.
  std::map<int, int> caps = {{NV_ENC_CAPS_SUPPORT_YUV444_ENCODE, 1},
                             {NV_ENC_CAPS_WIDTH_MAX, 4096},
                             {NV_ENC_CAPS_HEIGHT_MAX, 4096},
                             {NV_ENC_CAPS_LEVEL_MAX, 51}};
  std::set<int> capsFail;
  uint32_t pitch = 0;  // the input buffer's pitch; 0: four bytes a pixel, no padding
  std::string lastError;  // nvEncGetLastErrorString
  // When not empty, every picture's bitstream is these bytes instead of openh264's.
  std::vector<uint8_t> synthetic;
};

// What the layer did, read under the lock.
struct Record {
  int retains = 0, releases = 0;
  int pushes = 0, pops = 0, popUnderflows = 0;
  int sessionsOpened = 0, sessionsDestroyed = 0;
  int inputsCreated = 0, inputsDestroyed = 0;
  int bitstreamsCreated = 0, bitstreamsDestroyed = 0;
  int inputLocks = 0, inputUnlocks = 0;
  int bitstreamLocks = 0, bitstreamUnlocks = 0;
  int encodes = 0;
  int forcedIDRs = 0;  // pictures asked to be IDR pictures
  // Calls made without the session's context current (by function name),
  // on unknown handles, or destroying a locked buffer.
  std::vector<std::string> misuse;
  // Structures whose version field was not this interface's, by name.
  std::vector<std::string> badVersions;
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  NV_ENC_INITIALIZE_PARAMS init{};  // encodeConfig points to `config`
  NV_ENC_CONFIG config{};
  NV_ENC_CONFIG preset{};  // what nvEncGetEncodePresetConfigEx gave
  int reconfigures = 0;
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  NV_ENC_PIC_PARAMS picture{};  // the last picture's parameters
  std::vector<uint8_t> input;   // the last picture's input buffer, pitch * height bytes
};

// The scripted answers; change them between calls of the layer only.
Script& Get();
// A copy of the record so far.
Record Recorded();
// Everything back to a working GPU and an empty record. Open sessions stay
// counted; call only when none is open.
void Reset();
// Every retain released, every push popped on this thread, every lock
// unlocked and every session and buffer destroyed; `why` says what is not.
bool Balanced(std::string* why = nullptr);
// This thread's pushes minus its pops.
int ThreadDepth();

// The implementation behind the exports of the two libraries.
CUresult cuInit(unsigned int flags);
CUresult cuDeviceGetCount(int* count);
CUresult cuDeviceGet(CUdevice* device, int ordinal);
CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev);
CUresult cuDevicePrimaryCtxRelease(CUdevice dev);
CUresult cuCtxPushCurrent(CUcontext ctx);
CUresult cuCtxPopCurrent(CUcontext* ctx);
NVENCSTATUS createInstance(NV_ENCODE_API_FUNCTION_LIST* list);
NVENCSTATUS maxSupportedVersion(uint32_t* version);

}  // namespace fakenv
