// Files and folders on Linux, read so that no file kind can stall the
// caller: files are opened without blocking and only regular ones are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace parlune::agent::sys {

// The whole contents of the regular file at `path` (symbolic links
// followed) when it has at most `maxBytes` bytes; none for anything else
// (missing, unreadable, a folder, a fifo, a device, a socket, larger).
std::optional<std::string> readRegularFile(const std::string &path, std::size_t maxBytes);

// The names in the folder at `path` but "." and "..", in the order the file
// system gives; none when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string &path);

// $HOME when set and not empty, else the home folder of the password
// database, else "/".
std::string homeFolder();

// The target of the symbolic link at `path`, or empty.
std::string readLink(const std::string &path);

// `path` without its last component ("/" for a top-level entry).
std::string parentPath(const std::string &path);
// The last component of `path`.
std::string lastComponent(const std::string &path);

}  // namespace parlune::agent::sys
