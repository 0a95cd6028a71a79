#include "cli/private_config_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/storage/secure_file.h"

namespace quillane {
namespace {

// Narrows `path` to `mode` when it is of the expected kind and grants anyone but its owner
// anything; the description of the change, or empty. A file that is a link is left alone; the
// folder is narrowed through one, since everything the daemon keeps is reached through it.
std::string narrowed(const std::filesystem::path& path, bool directory, unsigned mode) {
  struct stat info {};
  if ((directory ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return {};
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return {};
  const unsigned current = info.st_mode & 07777;
  if ((current & 077) == 0) return {};
  if (::chmod(path.c_str(), mode) != 0) return {};
  char was[8];
  std::snprintf(was, sizeof was, "%04o", current);
  char now[8];
  std::snprintf(now, sizeof now, "%04o", mode);
  return path.string() + " (" + was + " -> " + now + ")";
}

// The other files directly in the folder (state files, their locks, the owner's project list),
// by name; links are listed too and left alone by `narrowed`.
std::vector<std::filesystem::path> otherFilesIn(const std::filesystem::path& folder,
                                                const std::filesystem::path& listed) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path() != listed) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

void keepConfigFolderPrivate(const std::filesystem::path& configDir,
                             const std::filesystem::path& auditLogFile, Console& console) {
  std::vector<std::string> changes;
  std::vector<std::string> candidates{narrowed(configDir, true, 0700),
                                      narrowed(auditLogFile, false, 0600)};
  for (const auto& file : otherFilesIn(configDir, auditLogFile)) {
    candidates.push_back(narrowed(file, false, 0600));
  }
  for (auto& change : candidates) {
    if (!change.empty()) changes.push_back(std::move(change));
  }
  if (!changes.empty()) {
    std::string text = "Made private to its owner: " + changes[0];
    for (std::size_t i = 1; i < changes.size(); ++i) text += ", " + changes[i];
    console.errorLine(text);
  }
  removeStaleTemporariesIn(configDir);
}

}  // namespace quillane
