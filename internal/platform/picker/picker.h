// The file and folder dialogs that let the person at the computer choose
// what to send, shaped like the dialog process the agent starts: it shows
// one dialog, writes the choice to its output and ends; withdrawing the
// question ends the process.
//
//   std::stop_source stop;
//   platform::picker::Outcome o = platform::picker::Default().Files(true, stop.get_token());
//   if (!o.withdrawn && !o.error) parse(o.output);   // a JSON array of paths, or ""
//
// Both block until the person answers or `cancel` is stopped; call them on
// a worker thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "internal/base/error.h"

namespace platform::picker {

struct Outcome {
  bool withdrawn = false;  // `cancel` stopped first: the dialog was closed, nothing chosen
  // What the dialog wrote: for files one compact JSON array of full paths,
  // for a folder its path; "" when it was closed without a choice.
  std::string output;
  base::Error error;  // the dialog could not start, or ended with an error
};

class Picker {
 public:
  virtual ~Picker() = default;
  virtual Outcome Files(bool multiple, std::stop_token cancel) = 0;
  virtual Outcome Folder(std::stop_token cancel) = 0;
};

// A dialog could not start because its program is missing; Outcome.error
// wraps it.
extern const base::Error ErrNotInstalled;

// The program the Linux backing runs; tests put a scripted one first on PATH.
inline constexpr const char* kProgram = "zenity";

// zenity's file selection, found on PATH at each call; the process is
// killed and reaped when withdrawn.
Picker& Default();

}  // namespace platform::picker
