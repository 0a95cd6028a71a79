#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/host_process_info.h"

namespace quillane {

HostProcessInfo HostProcessInfo::current() {
  HostProcessInfo info;
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0) info.hostName = name.data();

  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (processors > 0) info.activeProcessorCount = processors;

  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    info.physicalMemoryBytes =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  return info;
}

std::filesystem::path HostProcessInfo::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::optional<std::filesystem::path> HostProcessInfo::homeDirectoryOfUser(
    const std::string& userName) {
  if (userName.empty() || userName.find('\0') != std::string::npos) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

bool HostProcessInfo::isExecutableFile(const std::filesystem::path& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace quillane
