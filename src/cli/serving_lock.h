#pragma once
// One serving daemon per configuration folder. `serve-relay` and `serve-loopback` take this lock
// before they touch anything and hold it for the life of the process; a second one on the same
// folder is refused with the first one's process id, instead of holding a second link on the
// same channel. The one-shot words never take it, so they work beside a running daemon. The lock
// goes with the process, however it ends.
//
// The lock is held twice over: on the lock file in the folder (which says who holds it), and on
// the folder's path itself (PathClaim), which holds whatever the owner does to the folder while
// the daemon serves: restore it from a copy, remove it and make it anew. Followed while serving,
// the lock file of the folder that then stands at the path is locked and written again, and the
// daemon is told, so that it can put back what a folder made anew lacks (its host identity).
//
//   const auto lock = ServingLock::take(runtime.configDir, "serve-relay");  // throws if taken
//   auto following = lock.follow(makeFileChangeSource(mainQueue.get_executor()), log,
//                                [&] { keepHostIdentityFile(); });
//   ServingLock::isHeld(configDir);   // a one-shot word: is a daemon serving from it?
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillane {

class FileChangeSource;

class ServingLock {
 public:
  // The lock file in the configuration folder; it says which process holds it.
  static constexpr std::string_view kFileName = "serving.lock";

  // Takes the lock for the serving `word`, making the folder (0700) when missing. Throws
  // std::runtime_error naming the running daemon when another process holds it, and
  // std::system_error when the lock file cannot be opened (a link in its place, say).
  static ServingLock take(const std::filesystem::path& configDir, std::string_view word);

  // Whether a daemon serving from `configDir` holds the lock now (found without taking it).
  static bool isHeld(const std::filesystem::path& configDir);

  // Follows the folder through `changes`, on their executor: when the lock file at the path is
  // no longer the one locked (the folder replaced, made anew, the file removed), the one there
  // now is locked and given the note, and `inFolderAnew` (when given) is called. `log` is told
  // when that cannot be done (another process holds that file, which only one started on
  // another path to the folder can). Following ends with the source returned, which must go
  // before its executor does.
  std::shared_ptr<FileChangeSource> follow(std::shared_ptr<FileChangeSource> changes,
                                           std::function<void(const std::string&)> log,
                                           std::function<void()> inFolderAnew = {}) const;

 private:
  struct Held;
  explicit ServingLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}

  std::shared_ptr<Held> held_;
};

}  // namespace quillane
