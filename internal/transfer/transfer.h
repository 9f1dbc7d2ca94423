// What the remote session uses of file transfer: the FileTransport it feeds
// with the files channel's messages, the factory the agent core may give it
// instead of the built-in Controller, and what the session fills in that
// Controller (ControllerOptions).
//
//   std::unique_ptr<transfer::FileTransport> files = factory ? factory(json, binary, post) : nullptr;
//   files->SetRestricted(caps.Restricted);   // right after making it
//   files->Handle(message);                  // each JSON message, once verified
//   if (auto* v = dynamic_cast<transfer::ProtocolVersioned*>(files.get())) v->SetProtocolVersion(2);
//   files->Close();                          // harmless when repeated
//
// FakeFileTransport (fake_transfer.h) records every call for tests; the
// built-in transport is Controller (controller.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace transfer {

// At most this many files in one choice, queued ones included; more is
// refused with a "file-error" made from kTooManyFilesFormat.
inline constexpr int kMaxFiles = 50;
inline constexpr const char* kTooManyFilesFormat = "Choose up to %d files at once.";
inline constexpr const char* kUploadDamaged =
    "The upload was damaged on the way to this computer. Try sending the file again.";

// Operations in this order: Close, Handle, HandleBinary, SetBinaryEnabled,
// SetRestricted. Called on the agent loop.
class FileTransport {
 public:
  virtual ~FileTransport() = default;
  // Marks the transport closed and cancels every transfer; harmless again.
  virtual void Close() = 0;
  virtual void Handle(const base::Json& message) = 0;
  // Ignored while restricted; a frame that does not decode fails the
  // incoming file with kUploadDamaged.
  virtual void HandleBinary(std::string_view frame) = 0;
  virtual void SetBinaryEnabled(bool on) = 0;
  // Nothing when unchanged; turning it on cancels every transfer.
  virtual void SetRestricted(bool on) = 0;
};

// Offered by transports that speak more than one file protocol: values
// below 2 select protocol 1, all others protocol 2.
class ProtocolVersioned {
 public:
  virtual ~ProtocolVersioned() = default;
  virtual void SetProtocolVersion(int64_t version) = 0;
};

using SendJSONFunc = std::function<bool(const base::Json&)>;
using SendBinaryFunc = std::function<bool(std::string_view)>;
using PostFunc = std::function<void(std::function<void()>)>;

// (send JSON, send binary, post) → transport, or null for the built-in one.
using FileTransportFactory = std::function<std::unique_ptr<FileTransport>(SendJSONFunc, SendBinaryFunc, PostFunc)>;

// The person at the computer chooses files. The stop token withdraws the
// question: nothing chosen, no error. Run on a worker thread, never the loop.
struct PickedFile {
  std::string path;
  bool chosen = false;
  base::Error error;
};
struct PickedFiles {
  std::vector<std::string> paths;  // for a folder: its regular files, at most kMaxFiles + 1
  std::string root;                // the chosen folder, or empty for files
  bool chosen = false;
  base::Error error;
  int skipped = 0;  // folders and files below root that could not be read
};
using PickFileFunc = std::function<PickedFile(std::stop_token cancel)>;
using PickFilesFunc = std::function<PickedFiles(bool folder, std::stop_token cancel)>;

// What the session fills in a built-in Controller.
struct ControllerOptions {
  std::string Directory;         // where uploads are stored
  std::string DisplayDirectory;  // that folder as shown to the viewer
  PickFileFunc PickFile;         // may be empty
  PickFilesFunc PickFiles;       // may be empty
  SendJSONFunc SendJSON;
  SendBinaryFunc SendBinary;     // may be empty
  bool RelayedBinary = false;    // true only in the owner helper
  // Runs `fn` once after `delay` on the caller's loop; the result cancels
  // it. Refused sends are retried through it.
  std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)> After;
  // The bytes free for a file in the folder `dirfd`; empty: the file
  // system's own count (fstatvfs).
  std::function<base::Result<int64_t>(int dirfd)> FreeSpace;
  // Paces the log lines a browser can cause; null: the real clock.
  const base::Clock* Clock = nullptr;
};

}  // namespace transfer
