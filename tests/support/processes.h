// Test support: whose child each process is, as /proc tells it, so that a
// test, or a program it runs, can find the processes another has started.

#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/unique_fd.h"

namespace test_support {

// The parent of the process `pid`, from /proc/<pid>/stat; 0 once it is
// gone. Throws std::system_error if the file cannot be read for another
// reason, and std::runtime_error if it holds no parent.
inline pid_t ParentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 512> buffer{};
  const ssize_t size = stat.Get() < 0 ? -1 : ::read(stat.Get(), buffer.data(), buffer.size());
  if (size < 0 && (errno == ENOENT || errno == ESRCH)) {
    return 0;
  }
  if (size < 0) {
    throw std::system_error(errno, std::system_category(), "read " + path);
  }
  // "<pid> (<name>) <state> <parent> ...": the name, at most 64 bytes, may
  // hold spaces and parentheses.
  const std::string_view line(buffer.data(), static_cast<std::size_t>(size));
  const std::size_t nameEnd = line.rfind(')');
  std::istringstream fields(std::string(line.substr(nameEnd == line.npos ? 0 : nameEnd + 1)));
  char state = 0;
  pid_t parent = 0;
  if (size > 0 && !(fields >> state >> parent)) {
    throw std::runtime_error("cannot read the parent in " + path);
  }
  return parent;
}

// The children of the process `parent`, running or ended and not yet
// reaped, in no order, as the /proc mounted here tells them. Throws as
// ParentOf does, or std::system_error if /proc cannot be listed.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) {
    throw std::system_error(errno, std::system_category(), "opendir /proc");
  }
  std::vector<pid_t> children;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::system_category(), "readdir /proc");
      }
      return children;
    }
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && ParentOf(pid) == parent) {
      children.push_back(pid);
    }
  }
}

}  // namespace test_support
