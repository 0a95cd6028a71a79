#include "core/storage/state_file.h"

#include "shared/storage/secure_file.h"

namespace quillane {

std::optional<std::string> StateFile::read() const {
  return readWith([this] { return readFileIfExists(path_); });
}

StateFileError StateFile::damaged(std::string_view problem) const {
  return StateFileError(StateFileError::Kind::damaged, path_,
                        path_.string() + " is damaged (" + std::string(problem) +
                            "). It was left as it is and nothing was changed: restore it from a "
                            "backup, or move it aside to start again " +
                            startingAgain_ + ".");
}

StateFileError StateFile::unreadable(const std::system_error& error) const {
  return StateFileError(StateFileError::Kind::unreadable, path_,
                        path_.string() + " cannot be read (" + error.code().message() +
                            "). It was left as it is and nothing was changed: give it back to the "
                            "user the companion runs as (chown, then chmod 0600), restore it from "
                            "a backup, or move it aside to start again " +
                            startingAgain_ + ".");
}

}  // namespace quillane
