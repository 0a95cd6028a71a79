#include "cli/serving_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/file_change_source.h"
#include "platform/path_claim.h"
#include "shared/storage/secure_file.h"

namespace quillane {

namespace {

// The refusal of a second daemon, naming the first one as its lock file says.
std::runtime_error alreadyServing(const std::filesystem::path& configDir) {
  // The holder writes its note right after taking the lock; in that moment it may be empty.
  std::string holder;
  try {
    holder = readFileIfExists(configDir / ServingLock::kFileName).value_or("");
  } catch (const std::exception&) {
  }
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  return std::runtime_error("Another companion is already serving from " + configDir.string() +
                            " (" + (holder.empty() ? std::string("pid unknown") : holder) +
                            "); stop it before starting another. The one-shot words work "
                            "beside it.");
}

// The name the serving daemon claims for `configDir`.
std::string claimName(const std::filesystem::path& configDir) {
  return "serving " + std::filesystem::absolute(configDir).lexically_normal().string();
}

// A folder as the file system tells one from another.
using FolderIdentity = std::pair<dev_t, ino_t>;

// The folder at `path` (through a link); absent when there is none.
std::optional<FolderIdentity> folderAt(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderIdentity{info.st_dev, info.st_ino};
}

}  // namespace

struct ServingLock::Held {
  std::filesystem::path configDir;
  std::string note;
  std::unique_ptr<PathClaim> claim;
  // The lock file held and the folder it is in; replaced on the following executor only.
  std::unique_ptr<ExclusiveFileLock> file;
  std::optional<FolderIdentity> folder;
  // What was last said of a lock file that could not be taken; said again only when it changes.
  std::string said;

  // Locks the lock file of the folder now at the path when that is another folder, then calls
  // `inFolderAnew`. With nothing at the path the claim holds it, and a folder made there later
  // is followed; in the same folder nothing is done, so that nothing is put back in a folder
  // the owner is emptying.
  void keep(const std::function<void(const std::string&)>& log,
            const std::function<void()>& inFolderAnew) {
    const auto now = folderAt(configDir);
    if (!now || now == folder) return;
    std::string trouble;
    try {
      if (auto taken = ExclusiveFileLock::tryToTake(configDir / kFileName)) {
        taken->replaceNote(note);
        file = std::move(taken);
        folder = now;
        said.clear();
        if (inFolderAnew) inFolderAnew();
        return;
      }
      trouble = alreadyServing(configDir).what();
    } catch (const std::exception& error) {
      trouble = error.what();
    }
    if (log && trouble != said) log(trouble);
    said = trouble;
  }
};

ServingLock ServingLock::take(const std::filesystem::path& configDir, std::string_view word) {
  ensureDirectory(configDir, 0700);
  auto held = std::make_shared<Held>();
  held->configDir = configDir;
  held->note = "pid " + std::to_string(::getpid()) + ", " + std::string(word) + "\n";
  held->claim = PathClaim::tryToClaim(claimName(configDir));
  if (!held->claim) throw alreadyServing(configDir);
  held->folder = folderAt(configDir);
  held->file = ExclusiveFileLock::tryToTake(configDir / kFileName);
  if (!held->file) throw alreadyServing(configDir);
  held->file->replaceNote(held->note);
  return ServingLock(std::move(held));
}

bool ServingLock::isHeld(const std::filesystem::path& configDir) {
  return PathClaim::isHeld(claimName(configDir));
}

std::shared_ptr<FileChangeSource> ServingLock::follow(std::shared_ptr<FileChangeSource> changes,
                                                      std::function<void(const std::string&)> log,
                                                      std::function<void()> inFolderAnew) const {
  std::weak_ptr<Held> weak = held_;
  try {
    changes->start(
        held_->configDir,
        [weak, log, inFolderAnew](const std::string& changed) {
          // An empty name: the folder at the path may be another one now.
          if (auto held = weak.lock(); held && changed.empty()) held->keep(log, inFolderAnew);
        },
        [log](const std::string& why) {
          if (log) log("The serving lock no longer follows the configuration folder (" + why + ")");
        });
  } catch (const std::exception& error) {
    if (log) {
      log("The serving lock cannot follow the configuration folder (" + std::string(error.what()) +
          ")");
    }
  }
  return changes;
}

}  // namespace quillane
