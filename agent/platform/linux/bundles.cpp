/*
 * Recognizes application bundles in the macOS layout on Linux, finds one by its identifier, and
 * tells whether one is running. The path functions work on the text of a path alone, while
 * readBundleInfo() takes the identifier and executable name from a bundle's Info.plist.
 * findApplication() applies that to the bundles in given folders, and isApplicationRunning() to
 * the programs it finds through /proc. Nothing is kept between calls, so each answer reflects the
 * disk and the process list at that moment.
 */
#include "agent/platform/linux/bundles.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "agent/core/agent.h"
#include "agent/platform/posix/files.h"

namespace parlune::agent::sys {

namespace {

// 1 MiB, which also keeps the size within the 32-bit length that plist_from_memory() takes.
constexpr std::size_t maxInfoBytes = std::size_t{1} << 20;

std::string fileName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A missing member and one that is no string both give an empty text. The item still belongs to
// the dictionary, but the value is a copy that must be freed here.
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
  // Frees the tree on every return below; the strings in the result are copies and outlive it.
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  return BundleInfo{stringMember(root, "CFBundleIdentifier"), stringMember(root, "CFBundleExecutable")};
}

std::optional<std::string> findApplication(const std::vector<std::string> &folders,
                                           const std::string &bundleIdentifier) {
  for (const auto &folder : folders) {
    auto names = listFolder(folder);
    if (!names) continue;
    // The file system's order is arbitrary: sorting makes the first name win when two bundles in a
    // folder share the identifier. Between folders, the earlier in the list wins.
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

// Searches from the right, so the innermost bundle wins:
// "/a/X.app/Contents/Y.app/Contents/MacOS/y" gives "/a/X.app/Contents/Y.app". A "Contents" whose
// parent is no ".app" folder is passed over for one further out, and a folder named just ".app"
// does not count.
std::string applicationHolding(const std::string &path) {
  for (std::size_t at = path.rfind("/Contents/"); at != std::string::npos && at > 0;
       at = path.rfind("/Contents/", at - 1)) {
    const std::string folder = path.substr(0, at);
    if (endsWith(folder, ".app") && fileName(folder).size() > 4) return folder;
  }
  return {};
}

std::string applicationOfExecutable(const std::string &path) {
  const std::string macos = parentPath(path);
  if (!endsWith(macos, "/Contents/MacOS")) return {};
  // 15 is the length of "/Contents/MacOS". The comparison below refuses a folder that is no bundle
  // itself, even when it lies inside one.
  const std::string folder = macos.substr(0, macos.size() - 15);
  return applicationHolding(path) == folder ? folder : std::string();
}

std::string mainBundleOf(const std::string &executablePath) {
  std::string bundle = applicationHolding(executablePath);
  return bundle.empty() ? parentPath(executablePath) : bundle;
}

namespace {

// At most the first `maxBytes` bytes of the file at `path` (the files of
// /proc report no size).
std::string readPrefix(const std::string &path, std::size_t maxBytes) {
  std::string data(maxBytes, '\0');
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return {};
  std::size_t used = 0;
  // One read may give fewer bytes than asked for, so this goes on to the end of the file or the
  // limit; an error keeps what was read before it.
  while (used < maxBytes) {
    const ssize_t got = read(file, data.data() + used, maxBytes - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  close(file);
  data.resize(used);
  return data;
}

// The program that the process at `proc` ("/proc/<pid>") runs through an
// interpreter: the first of its arguments that is no option and names a
// file, resolved (a relative path from the process's working folder); or
// empty.
std::string interpretedProgram(const std::string &proc) {
  const std::string line = readPrefix(proc + "/cmdline", 16384);
  std::size_t at = line.find('\0');  // past argv[0]
  // Options are skipped without counting. Up to four other arguments are tried, because the value
  // of an option may come before the program: in "perl -I lib run", "lib" is tried first and
  // passed over if realpath() finds no such file.
  for (int tried = 0; at != std::string::npos && at + 1 < line.size() && tried < 4;) {
    const std::size_t end = line.find('\0', at + 1);
    const std::string argument = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    if (argument.empty() || argument[0] == '-') continue;
    ++tried;
    const std::string path = argument[0] == '/' ? argument : appendPath(readLink(proc + "/cwd"), argument);
    if (char *resolved = realpath(path.c_str(), nullptr)) {
      std::string program = resolved;
      std::free(resolved);
      return program;
    }
  }
  return {};
}

// `path` without the slashes at its end (but "/" itself).
std::string withoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether the process at `proc` was started with `home` as its HOME, or
// with no HOME that can be read.
bool startedWithHome(const std::string &proc, const std::string &home) {
  // The NUL put in front lets the search match HOME as the first variable too, while a name such
  // as "XHOME" does not match. The search text needs its explicit length of 6, as it begins with a
  // NUL.
  const std::string environment = '\0' + readPrefix(proc + "/environ", std::size_t{1} << 20);
  const std::size_t at = environment.find(std::string("\0HOME=", 6));
  if (at == std::string::npos) return true;
  const std::size_t begin = at + 6, end = environment.find('\0', begin);
  if (end == std::string::npos) return true;  // cut off
  return withoutFinalSlashes(environment.substr(begin, end - begin)) == withoutFinalSlashes(home);
}

}  // namespace

bool isApplicationRunning(const std::string &bundleIdentifier, pid_t except, const std::string &home) {
  const auto processes = listFolder("/proc");
  if (!processes) return false;
  const std::string excepted = std::to_string(except);
  struct stat self {};
  // Without this the device and inode comparison below is left out, and only the process number
  // and program name exclude agents.
  const bool knowSelf = stat("/proc/self/exe", &self) == 0;
  std::map<std::string, std::optional<BundleInfo>> bundles;  // read once per check
  const auto isExecutable = [&](const std::string &path) {
    const std::string bundle = applicationOfExecutable(path);
    if (bundle.empty()) return false;
    auto known = bundles.find(bundle);
    if (known == bundles.end()) known = bundles.emplace(bundle, readBundleInfo(bundle)).first;
    const auto &info = known->second;
    // Another program in the same MacOS folder, such as a helper, does not count as the
    // application.
    return info && info->identifier == bundleIdentifier && info->executable == fileName(path);
  };
  for (const auto &name : *processes) {
    if (name == excepted || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string proc = "/proc/" + name;
    struct stat owner {};
    // Skips other users' processes, and those that ended since the listing.
    if (stat(proc.c_str(), &owner) < 0 || owner.st_uid != getuid()) continue;
    std::string image = readLink(proc + "/exe");
    if (image.empty()) continue;  // a kernel thread, or gone
    // A running program whose file was replaced keeps running.
    if (endsWith(image, " (deleted)")) image.resize(image.size() - 10);
    struct stat running {};
    // Agents may live inside the application's bundle but are not the application; comparing the
    // file itself also catches one running under another name.
    if (fileName(image) == agentProgramName ||
        (knowSelf && stat((proc + "/exe").c_str(), &running) == 0 && running.st_dev == self.st_dev &&
         running.st_ino == self.st_ino))
      continue;
    // For a script the image is its interpreter, so the arguments are searched only when the image
    // does not match. The environment is read last, for matching programs alone.
    if ((isExecutable(image) || isExecutable(interpretedProgram(proc))) && startedWithHome(proc, home)) return true;
  }
  return false;
}

}  // namespace parlune::agent::sys
