#pragma once

// Tells whether a shared store file changed since it was last read, so that a store which must
// see another process's change at its very next query can skip reading and decoding a file it
// already holds. One stat() decides, by the file's identity (device and inode), its size and its
// modification time to the nanosecond. Store files are replaced by a rename, so every write
// gives the file a new identity, and a change is seen even within one tick of the clock.
//
// Not thread-safe: the owning store calls it under its own lock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillane {

class ChangedFileReader {
 public:
  explicit ChangedFileReader(std::filesystem::path path);

  // False only when the file is the one the last `read` returned. A missing file counts as
  // changed. Errors other than a missing file are thrown as std::system_error.
  bool changedSinceLastRead();

  // The whole file, or absent when it is missing; remembers the file as it was when
  // `changedSinceLastRead` last looked. Errors are thrown as std::system_error, and the file
  // then counts as changed at the next look.
  std::optional<std::string> read();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const Stamp&) const = default;
  };

  std::filesystem::path path_;
  // The file as the last successful read found it.
  std::optional<Stamp> lastRead_;
  // The file as the last look found it.
  std::optional<Stamp> lastSeen_;
};

}  // namespace quillane
