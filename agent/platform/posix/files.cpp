#include "agent/platform/posix/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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

bool readRegularFile(int folder, const char *path, std::size_t maxBytes, std::string &data) {
  // O_NONBLOCK: opening a fifo must not wait for a writer.
  const Descriptor file{openat(folder, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.value < 0) return false;
  struct stat status {};
  if (fstat(file.value, &status) < 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > maxBytes)
    return false;
  // Room for the size seen plus one byte: a read of a regular file that
  // returns less than asked for has reached its end, so an unchanged file
  // takes one read. A file that grows past the limit while it is read is
  // refused.
  data.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > maxBytes) return false;
      data.resize(std::min(data.size() * 2, maxBytes + 1));
    }
    const std::size_t wanted = data.size() - used;
    const ssize_t got = read(file.value, data.data() + used, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    used += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < wanted) break;
  }
  if (used > maxBytes) return false;
  data.resize(used);
  return true;
}

std::optional<std::string> readRegularFile(int folder, const std::string &path, std::size_t maxBytes) {
  std::string data;
  if (!readRegularFile(folder, path.c_str(), maxBytes, data)) return std::nullopt;
  return data;
}

std::optional<std::string> readRegularFile(const std::string &path, std::size_t maxBytes) {
  return readRegularFile(AT_FDCWD, path, maxBytes);
}

namespace {

int openFolder(const std::string &path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
}

// Lists the folder open as `descriptor`, which the listing takes over.
std::optional<std::vector<std::string>> listAndClose(int descriptor) {
  if (descriptor < 0) return std::nullopt;
  DIR *folder = fdopendir(descriptor);
  if (!folder) {
    close(descriptor);
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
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

}  // namespace

std::optional<std::vector<std::string>> listFolder(int folder) {
  if (folder < 0) return std::nullopt;
  // A listing of its own from the start, leaving `folder` as it was.
  return listAndClose(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

std::optional<std::vector<std::string>> listFolder(const std::string &path) {
  return listAndClose(openFolder(path));
}

DescriptorFolder::DescriptorFolder(const std::string &path) : descriptor_(openFolder(path)) {}

DescriptorFolder::~DescriptorFolder() {
  if (descriptor_ >= 0) close(descriptor_);
}

std::optional<std::vector<std::string>> DescriptorFolder::contents() { return listFolder(descriptor_); }

bool DescriptorFolder::readFile(const std::string &relativePath, std::size_t maxBytes, std::string &bytes) {
  return descriptor_ >= 0 && readRegularFile(descriptor_, relativePath.c_str(), maxBytes, bytes);
}

int lockFile(const std::string &path, bool wait, bool &busy) {
  busy = false;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);  // an existing folder is what is wanted
  for (;;) {
    Descriptor file{open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600)};
    struct stat held {};
    if (file.value < 0 || fstat(file.value, &held) < 0 || !S_ISREG(held.st_mode)) return -1;
    int locked;
    while ((locked = flock(file.value, LOCK_EX | (wait ? 0 : LOCK_NB))) < 0 && errno == EINTR) {
    }
    if (locked < 0) {
      busy = errno == EWOULDBLOCK;
      return -1;
    }
    // The lock counts only on the file that the path still names: one
    // removed or replaced meanwhile is no lock for the next agent to find.
    struct stat named {};
    if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      const int descriptor = file.value;
      file.value = -1;
      return descriptor;
    }
  }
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
    if (static_cast<std::size_t>(size) < target.size()) {
      target.resize(static_cast<std::size_t>(size));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string parentPath(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace parlune::agent::sys
