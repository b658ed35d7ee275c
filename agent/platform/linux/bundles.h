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

// The innermost "*.app" folder holding `path`, or empty.
std::string enclosingApplication(const std::string &path);

// The main bundle of a program at `executablePath`: the innermost "*.app"
// folder holding it, else the program's folder.
std::string mainBundleOf(const std::string &executablePath);

// Whether a process other than `except` runs an executable that lies inside
// an application bundle with that identifier (found through /proc).
bool isApplicationRunning(const std::string &bundleIdentifier, pid_t except);

}  // namespace parlune::agent::sys
