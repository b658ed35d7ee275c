#include "linux/bundles.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "agent.h"
#include "posix/files.h"

namespace parlune::agent::sys {

namespace {

constexpr std::size_t maxInfoBytes = std::size_t{1} << 20;

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string stringMember(plist_t dictionary, const char *key) {
  plist_t item = plist_dict_get_item(dictionary, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return {};
  char *value = nullptr;
  plist_get_string_val(item, &value);
  std::string text = value ? value : "";
  std::free(value);
  return text;
}

}  // namespace

std::optional<BundleInfo> readBundleInfo(const std::string &bundlePath) {
  const auto bytes = readRegularFile(appendPath(bundlePath, "Contents/Info.plist"), maxInfoBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  if (!root) return std::nullopt;
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  return BundleInfo{stringMember(root, "CFBundleIdentifier"), stringMember(root, "CFBundleExecutable")};
}

std::optional<std::string> findApplication(const std::vector<std::string> &folders,
                                           const std::string &bundleIdentifier) {
  for (const auto &folder : folders) {
    auto names = listFolder(folder);
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const auto &name : *names) {
      if (!endsWith(name, ".app")) continue;
      const std::string path = appendPath(folder, name);
      const auto info = readBundleInfo(path);
      if (info && info->identifier == bundleIdentifier) return path;
    }
  }
  return std::nullopt;
}

std::string enclosingApplication(const std::string &path) {
  for (std::string folder = parentPath(path); folder != "/" && folder != ".";
       folder = parentPath(folder)) {
    if (endsWith(folder, ".app")) return folder;
  }
  return {};
}

std::string mainBundleOf(const std::string &executablePath) {
  std::string bundle = enclosingApplication(executablePath);
  return bundle.empty() ? parentPath(executablePath) : bundle;
}

bool isApplicationRunning(const std::string &bundleIdentifier, pid_t except) {
  const auto processes = listFolder("/proc");
  if (!processes) return false;
  const std::string self = std::to_string(except);
  std::map<std::string, bool> matches;  // bundle path: has the identifier
  for (const auto &name : *processes) {
    if (name == self || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string executable = readLink("/proc/" + name + "/exe");
    // A running program whose file was replaced keeps running.
    if (endsWith(executable, " (deleted)")) executable.resize(executable.size() - 10);
    const std::string bundle = enclosingApplication(executable);
    if (bundle.empty()) continue;
    auto known = matches.find(bundle);
    if (known == matches.end()) {
      const auto info = readBundleInfo(bundle);
      known = matches.emplace(bundle, info && info->identifier == bundleIdentifier).first;
    }
    if (known->second) return true;
  }
  return false;
}

}  // namespace parlune::agent::sys
