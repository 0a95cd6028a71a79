#pragma once

// Files that hold keys, codes, secrets or owner policy. Every file made here is 0600 from its
// first byte; a replacement is written to a fresh temporary file beside the target, flushed to
// disk and renamed over it, so a reader sees the old file or the new one, never half of one.
// Failures are thrown as std::system_error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// How an append-only line file is kept bounded: before a line that would take the file past
// `rotateAtBytes`, the file is moved aside to "<name>.1" (an older "<name>.1" to "<name>.2", and
// so on), the oldest beyond `olderFilesKept` is dropped and a fresh file is started.
struct LineFileRotation {
  std::uint64_t rotateAtBytes;
  std::size_t olderFilesKept;
};

// Appends `line` (the caller adds the newline) whole or not at all: a write cut short (a full
// disk) is taken back before the error is thrown, and a line left open by an earlier writer is
// closed first. Writers in this process and in others take turns under a lock on the file, so
// lines never interleave, and a writer that finds the file moved aside by another's rotation
// writes to the new one. A new file is 0600; an existing one keeps its mode. A link in the
// file's place is refused, never followed.
void appendToFile(const std::filesystem::path& path, std::string_view line,
                  const std::optional<LineFileRotation>& rotation = std::nullopt);

// Creates the folder (and its parents) when missing; a new folder gets `mode`.
void ensureDirectory(const std::filesystem::path& path, unsigned mode = 0700);

// An exclusive advisory lock (flock) on a lock file, created 0600 when missing. Held until
// destruction. It excludes other processes and other holders in this process alike. A link in
// the lock file's place is refused, never followed.
class ExclusiveFileLock {
 public:
  // Waits while another holder has the lock.
  explicit ExclusiveFileLock(const std::filesystem::path& lockPath);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // The lock without waiting, or null while another holder has it.
  static std::unique_ptr<ExclusiveFileLock> tryToTake(const std::filesystem::path& lockPath);

  // Replaces what the lock file says, for whoever finds the lock taken (who holds it).
  void replaceNote(std::string_view note);

  // The lock file beside `path`: its name with ".lock" added ("a.json" -> "a.json.lock").
  static std::filesystem::path besides(const std::filesystem::path& path);

 private:
  ExclusiveFileLock(int fd, const std::filesystem::path& lockPath) : fd_(fd), lockPath_(lockPath) {}

  int fd_ = -1;
  std::filesystem::path lockPath_;
};

}  // namespace quillane
