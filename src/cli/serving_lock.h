#pragma once
// One serving daemon per configuration folder. `serve-relay` and `serve-loopback` take this lock
// before they touch anything and hold it for the life of the process; a second one on the same
// folder is refused with the first one's process id, instead of holding a second link on the
// same channel. The one-shot words never take it, so they work beside a running daemon. The lock
// goes with the process, however it ends.
//
//   const auto lock = ServingLock::take(runtime.configDir, "serve-relay");  // throws if taken
#include <filesystem>
#include <memory>
#include <string_view>

#include "shared/storage/secure_file.h"

namespace quillane {

class ServingLock {
 public:
  // The lock file in the configuration folder; it says which process holds it.
  static constexpr std::string_view kFileName = "serving.lock";

  // Takes the lock for the serving `word`, making the folder (0700) when missing. Throws
  // std::runtime_error naming the running daemon when another process holds it, and
  // std::system_error when the lock file cannot be opened (a link in its place, say).
  static ServingLock take(const std::filesystem::path& configDir, std::string_view word);

 private:
  explicit ServingLock(std::unique_ptr<ExclusiveFileLock> lock) : lock_(std::move(lock)) {}

  std::unique_ptr<ExclusiveFileLock> lock_;
};

}  // namespace quillane
