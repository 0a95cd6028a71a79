#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/storage/secure_file.h"

namespace quillane {

// One read-modify-write of a store file that the daemon shares with one-shot commands. While
// it lives it holds the exclusive lock beside the file, so a change made by another process
// between the read and the write cannot be lost: the caller reads the file again here, applies
// its change to what it read, and commits. Take the store's own lock before this one.
class StoreFileUpdate {
 public:
  // Creates the folder (0700) when missing and waits for the lock. Throws std::system_error.
  explicit StoreFileUpdate(const std::filesystem::path& file)
      : file_(file), lock_(lockPathCreatingFolder(file)) {}

  // The file as it is now, absent when missing. A read error throws: overwriting a file that
  // could not be read could lose another process's change.
  std::optional<std::string> contents() const { return readFileIfExists(file_); }

  // Replaces the file atomically, 0600 from its first byte. Throws std::system_error.
  void commit(std::string_view contents) const { writeFileAtomically(file_, contents); }

 private:
  static std::filesystem::path lockPathCreatingFolder(const std::filesystem::path& file) {
    if (file.has_parent_path()) ensureDirectory(file.parent_path());
    return ExclusiveFileLock::besides(file);
  }

  std::filesystem::path file_;
  ExclusiveFileLock lock_;
};

}  // namespace quillane
