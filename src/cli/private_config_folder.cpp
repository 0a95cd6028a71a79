#include "cli/private_config_folder.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/storage/secure_file.h"

namespace quillane {
namespace {

// Narrows `path` to `mode` when it is of the expected kind and grants anyone but its owner
// anything; the description of the change, or empty. Links are left alone.
std::string narrowed(const std::filesystem::path& path, bool directory, unsigned mode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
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

}  // namespace

void keepConfigFolderPrivate(const std::filesystem::path& configDir,
                             const std::filesystem::path& auditLogFile, Console& console) {
  std::vector<std::string> changes;
  for (std::string change :
       {narrowed(configDir, true, 0700), narrowed(auditLogFile, false, 0600)}) {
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
