#include "cli/serving_lock.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quillane {

ServingLock ServingLock::take(const std::filesystem::path& configDir, std::string_view word) {
  ensureDirectory(configDir, 0700);
  const auto path = configDir / kFileName;
  auto lock = ExclusiveFileLock::tryToTake(path);
  if (!lock) {
    // The holder writes its note right after taking the lock; in that moment it may be empty.
    std::string holder = readFileIfExists(path).value_or("");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    throw std::runtime_error("Another companion is already serving from " + configDir.string() +
                             " (" + (holder.empty() ? std::string("pid unknown") : holder) +
                             "); stop it before starting another. The one-shot words work "
                             "beside it.");
  }
  lock->replaceNote("pid " + std::to_string(::getpid()) + ", " + std::string(word) + "\n");
  return ServingLock(std::move(lock));
}

}  // namespace quillane
