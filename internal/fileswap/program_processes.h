// The programs that run from a folder, listed by the folder of their
// executable's path (ignoring case), and ending them before their files
// are moved.
//
//   fileswap::stopProcessesIn(env.InstallDir());   // never this process
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "internal/platform/processes/processes.h"

namespace fileswap {

std::vector<platform::processes::Process> processesInExcept(const std::string& folder, const std::set<pid_t>& except,
                                                            platform::processes::Processes& processes);
std::vector<platform::processes::Process> processesIn(
    const std::string& folder, platform::processes::Processes& processes = platform::processes::Default());
// Ends each listed process and waits up to 5 s for it; failures are ignored.
void stopProcessesInExcept(const std::string& folder, const std::set<pid_t>& except,
                           platform::processes::Processes& processes);
void stopProcessesIn(const std::string& folder,
                     platform::processes::Processes& processes = platform::processes::Default());

}  // namespace fileswap
