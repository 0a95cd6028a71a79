#pragma once
// Upkeep of the configuration folder at start-up, before any store is opened: the folder (0700;
// the one it names when it is a symbolic link), the audit log and every other file in it (0600: the
// identity, the paired phones, the policy, the relay channel, their locks) are made private to the
// owner if an earlier version, another tool or the owner left them open to others (said once on
// standard error), and the temporaries of store writes that were killed mid-write are removed.
#include <filesystem>

#include "cli/console.h"

namespace quillane {

void keepConfigFolderPrivate(const std::filesystem::path& configDir,
                             const std::filesystem::path& auditLogFile, Console& console);

}  // namespace quillane
