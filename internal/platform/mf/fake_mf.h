// Scripts the Media Foundation stand-in for tests: the loader's answers, the
// registered transforms and the processor count, plus a scriptable fake
// transform for the cases no real encoder shows.
//
//   platform::mf::fake::Scope scope;               // undoes the script at its end
//   auto t = std::make_shared<fake::Script>();
//   t->refuseProfiles = {256};
//   fake::SetTransforms({fake::Registration(*t, "Fake MFT", {.hardware = true})});
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/mf/mf.h"

namespace platform::mf::fake {

// Library missing: LoadLibraryExA of mfplat.dll fails. `missing`: that entry
// point is not found.
void SetLibraryMissing(bool missing);
void SetMissingEntryPoint(std::string name);
void SetTransforms(std::vector<TransformRegistration> transforms);
// 0: the machine's count.
void SetProcessors(DWORD n);
// CreateThread starts no thread while set.
void SetThreadsFail(bool fail);
// While set, a thread CreateThread starts waits before running its routine,
// as one the system has not scheduled yet; clearing it lets them all run.
void SetThreadsHeld(bool held);
// CreateThread calls since the last Scope ended.
int ThreadsAsked();

// Clears every script at its end.
struct Scope {
  ~Scope();
};

// One value set through the codec settings.
struct Setting {
  GUID key;
  VARIANT value;
};

// What a fake transform does, and what it saw. Shared by every transform made
// from one registration (a probe and an open make one each).
struct Script {
  std::mutex mu;
  // Behaviour.
  bool async = false;
  bool codecApi = true;                   // offers ICodecAPI
  bool eventGenerator = true;             // an async transform offers the generator
  std::set<UINT32> refuseProfiles;        // MF_MT_MPEG2_PROFILE values refused
  std::set<UINT32> refuseLevels;          // MF_MT_MPEG2_LEVEL values refused
  bool refuseInput = false;
  std::set<GUID> refuseSettings;          // SetValue fails for these keys
  HRESULT processInputResult = S_OK;
  bool providesSamples = false;
  DWORD outputSize = 0;                   // cbSize of the output stream
  int streamChanges = 0;                  // stream changes before output; -1: always
  bool bufferFirst = false;               // keep the first frame, ask for more input
  bool emptyOutput = false;               // a success without bytes
  DWORD overclaim = 0;                    // buffer claims this many bytes past its end
  std::vector<BYTE> sequenceHeader;
  // Async: events sent after each ProcessInput and at start. Default: one
  // HaveOutput after each input, then one NeedInput.
  bool silent = false;                    // no event ever comes
  HRESULT errorEvent = S_OK;              // sent as MEError's status after the first input
  bool eventlessEnd = false;              // EndGetEvent succeeds but gives no event
  // Inputs (counted from 0) answered with this many samples of their time
  // instead of one; an async transform announces each with a HaveOutput,
  // all before its next NeedInput.
  std::map<int, int> outputCount;
  // Seen.
  std::vector<Setting> settings;          // every SetValue, in order
  std::vector<UINT32> profilesTried;
  std::vector<LONGLONG> inputTimes;
  int opened = 0, shutdowns = 0, alive = 0;
};

struct Options {
  bool hardware = false;
  bool async = false;
};
// A registration making fake transforms of `script` under `name` (empty: no
// friendly name) with the CLSID ourGuid(0x600 + id).
TransformRegistration Registration(std::shared_ptr<Script> script, std::u16string name,
                                   Options options, uint16_t id);

}  // namespace platform::mf::fake
