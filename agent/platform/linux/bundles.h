// Application bundles on Linux, laid out as on macOS: a folder "<Name>.app"
// holding "Contents/Info.plist" (an XML or binary property list) and the
// executable "Contents/MacOS/<CFBundleExecutable>".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace parlune::agent::sys {

struct BundleInfo {
  std::string identifier;  // CFBundleIdentifier, or empty
  std::string executable;  // CFBundleExecutable, or empty
};

// What the bundle's Info.plist says, or none when it cannot be read.
std::optional<BundleInfo> readBundleInfo(const std::string &bundlePath);

// The first "*.app" bundle (by name, folder by folder) with that identifier
// directly inside one of `folders`.
std::optional<std::string> findApplication(const std::vector<std::string> &folders,
                                           const std::string &bundleIdentifier);

// The file name of the agent's program; a process running a program of
// that name is an agent.
inline constexpr const char *agentProgramName = "ParluneAgent";

// The innermost "*.app" folder whose "Contents/" holds `path`, or empty.
std::string applicationHolding(const std::string &path);

// The "*.app" folder of which `path` would be the executable, that is when
// `path` is "<folder>/Contents/MacOS/<name>", or empty.
std::string applicationOfExecutable(const std::string &path);

// The main bundle of a program at `executablePath`: the application whose
// "Contents/" holds it, else the program's folder.
std::string mainBundleOf(const std::string &executablePath);

// Whether a process of this user other than `except` runs the executable of
// an application bundle with that identifier: as its image, or as the
// program an interpreter runs (the first argument on its command line that
// is no option and names a file). Agents (processes running the same
// program as this one, or a program named ParluneAgent) never count, nor
// does a process started with a HOME other than `home`: it serves the
// requests of that home. Found through /proc.
bool isApplicationRunning(const std::string &bundleIdentifier, pid_t except, const std::string &home);

}  // namespace parlune::agent::sys
