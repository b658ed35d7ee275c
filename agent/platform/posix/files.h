// Files and folders through POSIX calls alone (both platforms use them),
// read so that no file kind can stall the caller: files are opened without
// blocking and only regular ones are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/platform.h"

namespace parlune::agent::sys {

// The whole contents of the regular file at `path` (symbolic links
// followed; a relative path from the folder open as `folder`, which may be
// AT_FDCWD) when it has at most `maxBytes` bytes; none for anything else
// (missing, unreadable, a folder, a fifo, a device, a socket, larger).
// The first form fills `bytes`, reusing its room, and says whether it could.
bool readRegularFile(int folder, const char *path, std::size_t maxBytes, std::string &bytes);
std::optional<std::string> readRegularFile(int folder, const std::string &path, std::size_t maxBytes);
std::optional<std::string> readRegularFile(const std::string &path, std::size_t maxBytes);

// The names in the folder at `path` (or open as `folder`, which stays
// open) but "." and "..", in the order the file system gives; none when it
// cannot be listed.
std::optional<std::vector<std::string>> listFolder(int folder);
std::optional<std::vector<std::string>> listFolder(const std::string &path);

// A folder of the agent's platform interface on an open descriptor.
class DescriptorFolder final : public Folder {
 public:
  explicit DescriptorFolder(const std::string &path);
  ~DescriptorFolder() override;
  DescriptorFolder(const DescriptorFolder &) = delete;
  DescriptorFolder &operator=(const DescriptorFolder &) = delete;

  std::optional<std::vector<std::string>> contents() override;
  bool readFile(const std::string &relativePath, std::size_t maxBytes, std::string &bytes) override;

 private:
  int descriptor_;
};

// Takes an exclusive advisory lock (flock) on the regular file at `path`,
// made for the owner alone, with its missing folders, when it does not
// exist. Returns the descriptor that holds the lock (closing it lets go;
// launched programs do not inherit it), or -1. Without `wait`, -1 with
// `busy` set means that another open file holds the lock; with `wait`, the
// call waits for it instead.
int lockFile(const std::string &path, bool wait, bool &busy);

// $HOME when set and not empty, else the home folder of the password
// database, else "/".
std::string homeFolder();

// The target of the symbolic link at `path`, or empty.
std::string readLink(const std::string &path);

// `path` without its last component ("/" for a top-level entry).
std::string parentPath(const std::string &path);

}  // namespace parlune::agent::sys
