#pragma once

// Files that hold keys, codes, secrets or owner policy. Every file made here is 0600 from its
// first byte; a replacement is written to a fresh temporary file beside the target, flushed to
// disk and renamed over it, so a reader sees the old file or the new one, never half of one.
// Failures are thrown as std::system_error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

// Replaces `path` with `contents` atomically and durably (the file, then its folder, flushed
// to disk); the file ends with mode `mode` (0600 unless said otherwise) and the temporary is
// removed on any failure. The temporary
// ("<name>.<12 hex digits>.tmp") is locked while it is written; temporaries of `path` that a
// killed writer left behind are removed first.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         unsigned mode = 0600);

// Removes the temporaries that writes of `path` (or, for the second form, of any file in
// `folder`) left behind when their process died mid-write: they may hold secrets the store
// itself has cleared since. A temporary that a live writer holds stays. Never throws.
void removeStaleTemporariesOf(const std::filesystem::path& path);
void removeStaleTemporariesIn(const std::filesystem::path& folder);

// The whole file, or absent when it does not exist. Other read errors throw.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// Appends `line` (the caller adds the newline) with O_APPEND in one write, so lines of
// concurrent writers never interleave; creates the file with mode 0600.
void appendToFile(const std::filesystem::path& path, std::string_view line);

// Creates the folder (and its parents) when missing; a new folder gets `mode`.
void ensureDirectory(const std::filesystem::path& path, unsigned mode = 0700);

// An exclusive advisory lock (flock) on a lock file, created 0600 when missing. Held until
// destruction. It excludes other processes and other holders in this process alike.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::filesystem::path& lockPath);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // The lock file beside `path`: its name with ".lock" added ("a.json" -> "a.json.lock").
  static std::filesystem::path besides(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

}  // namespace quillane
