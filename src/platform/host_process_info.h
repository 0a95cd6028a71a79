#pragma once
// What the operating system tells this process about the computer it runs on: the values the
// status report takes directly from the system rather than from a probe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillane {

struct HostProcessInfo {
  std::string hostName;
  // Processors currently online; at least 1.
  std::int64_t activeProcessorCount = 1;
  // Physical memory in bytes; 0 when the system does not say.
  std::uint64_t physicalMemoryBytes = 0;

  // Reads the three values now.
  static HostProcessInfo current();

  // The current user's home folder: $HOME when set, else the password database's entry.
  static std::filesystem::path homeDirectory();
  // The home folder of the named user from the password database; absent for an unknown user.
  static std::optional<std::filesystem::path> homeDirectoryOfUser(const std::string& userName);
  // Whether `path` names a regular file this process may execute; never runs it.
  static bool isExecutableFile(const std::filesystem::path& path);
};

}  // namespace quillane
