// Starting an application on Linux: detached, in a session of its own.
#pragma once

#include <string>
#include <vector>

#include "agent/platform/linux/main_queue.h"
#include "agent/core/platform.h"

namespace parlune::agent::sys {

// Runs `executable` with `arguments` (argv[0] is the executable's path) in a
// new session, with standard input and output on /dev/null and the default
// signal state, as a process that is not the caller's child. `done` runs
// later on `queue`: with none once the program is running, or with the
// reason it could not be started (an exec failure included).
void spawnDetached(MainQueue &queue, const std::string &executable,
                   const std::vector<std::string> &arguments, LaunchCompletion done);

// Opens the application bundle at `bundlePath`: its executable
// "Contents/MacOS/<CFBundleExecutable>" started by spawnDetached.
void openApplicationBundle(MainQueue &queue, const std::string &bundlePath,
                           const std::vector<std::string> &arguments, LaunchCompletion done);

}  // namespace parlune::agent::sys
