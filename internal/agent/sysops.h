// System operations the agent core calls: opening a URL in the browser, the
// Downloads folder, the file and folder pickers, the computer's name and
// the English name of a viewer's country.
//
//   agent::openURL("https://example.test/approve");   // never fails; logs
//   transfer::PickedFiles got = agent::PickDesktopFiles(true, stop.get_token());
//
// The pickers block; run them on worker threads, never the loop. Stopping
// the token withdraws the question: the picker process is killed and reaped.
#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/picker/picker.h"
#include "internal/transfer/folder_walk.h"
#include "internal/transfer/transfer.h"

namespace agent {

// Starts xdg-open detached (its own session, standard streams on
// /dev/null), never waiting for it; a failure to start is logged as
// "open %s: %v".
void openURL(const std::string& url);

// (folder, folder to show), the same path: the platform's Downloads folder.
std::pair<std::string, std::string> DownloadsDirectory();

// The program the pickers run; tests put a scripted one first on PATH.
inline constexpr const char* kPickerProgram = platform::picker::kProgram;

// Null `picker`: the dialogs of this computer.
transfer::PickedFile PickFile(std::stop_token cancel, platform::picker::Picker* picker = nullptr);
transfer::PickedFiles PickDesktopFiles(bool folder, std::stop_token cancel, platform::picker::Picker* picker = nullptr);
// (paths, chosen, error) of the file picker.
transfer::PickedFiles pickWindowsFiles(bool multiple, std::stop_token cancel,
                                       platform::picker::Picker* picker = nullptr);

// The host name, else "My Windows PC".
std::string defaultComputerName();

// The English region name of a two-letter code (any case), or "".
std::string countryName(std::string_view code);

}  // namespace agent
