/*
 * Reads files, folders and links with plain system calls and hands the results back by value, so
 * no descriptor outlives a call. Failure shows as none or an empty string, while the home folder
 * falls back step by step. The two path helpers work on the text alone and never touch the disk.
 */
#include "linux/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace parlune::agent::sys {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int value;
  ~Descriptor() {
    if (value >= 0) close(value);
  }
};

}  // namespace

std::optional<std::string> readRegularFile(const std::string &path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a fifo must not wait for a writer.
  const Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.value < 0) return std::nullopt;
  struct stat status {};
  // The check uses the open descriptor, not the path, so the file judged is the file read even if
  // the path is replaced meanwhile.
  if (fstat(file.value, &status) < 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > maxBytes)
    return std::nullopt;
  // Room for the size seen plus one byte, so that reading to the end of an
  // unchanged file takes no second buffer; a file that grows past the limit
  // while it is read is refused.
  std::string data(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > maxBytes) return std::nullopt;
      // Capped at one byte over the limit, enough to tell a full file from one too large. With
      // maxBytes 10 and a 4-byte file that keeps growing, the buffer goes 5, 10, 11, and an
      // eleventh byte refuses the file.
      data.resize(std::min(data.size() * 2, maxBytes + 1));
    }
    const ssize_t got = read(file.value, data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > maxBytes) return std::nullopt;
  data.resize(used);
  return data;
}

std::optional<std::vector<std::string>> listFolder(const std::string &path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  DIR *folder = fdopendir(descriptor);
  if (!folder) {
    close(descriptor);
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent *entry = readdir(folder);
    if (!entry) {
      failed = errno != 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(folder);
  if (failed) return std::nullopt;
  return names;
}

std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home) return home;
  passwd entry{};
  passwd *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string readLink(const std::string &path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t size = readlink(path.c_str(), target.data(), target.size());
    if (size < 0) return {};
    // readlink cuts a long target silently, so a result that fills the buffer is retried at twice
    // the size: 256 bytes, then 512.
    if (static_cast<std::size_t>(size) < target.size()) {
      target.resize(static_cast<std::size_t>(size));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string parentPath(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace parlune::agent::sys
