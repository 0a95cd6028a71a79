#include "core/storage/secure_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "shared/crypto/secure_random.h"
#include "shared/text/bytes.h"

namespace quillane {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view contents, const std::string& what) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    // In pieces of at most 1 MiB, so a large file's progress shows as it is written.
    ssize_t written = ::write(fd, data, std::min<std::size_t>(left, 1024 * 1024));
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, what);
    }
    // A regular file that takes nothing will not take the rest either: fail, never spin.
    if (written == 0) throwErrno(EIO, what);
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 12;
// A fresh temporary is empty for the moment between its creation and its lock; an empty one
// younger than this is left alone.
constexpr auto kFreshTemporaryAge = std::chrono::seconds(5);

// The name of the file a temporary was written for, or absent when `name` is no temporary.
std::optional<std::string_view> targetOfTemporary(std::string_view name) {
  const std::size_t tail = 1 + kTemporaryHexDigits + kTemporarySuffix.size();
  if (name.size() <= tail || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  const std::string_view digits = name.substr(name.size() - tail + 1, kTemporaryHexDigits);
  if (name[name.size() - tail] != '.') return std::nullopt;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return name.substr(0, name.size() - tail);
}

// The file system's present time in `folder`: the stamp of a file made there now, which has
// no name and goes with its descriptor. Ages of files are measured on the clock that stamped
// them. Absent when the file system makes no such file.
std::optional<timespec> fileSystemNow(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  FdCloser closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return info.st_mtim;
}

std::chrono::nanoseconds between(const timespec& earlier, const timespec& later) {
  return std::chrono::seconds(later.tv_sec - earlier.tv_sec) +
         std::chrono::nanoseconds(later.tv_nsec - earlier.tv_nsec);
}

// Removes one temporary unless a live writer holds its lock or it was only just created (an
// empty one whose age cannot be told counts as just created: it holds nothing).
void removeIfStale(const std::filesystem::path& temporary, const std::filesystem::path& folder) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  FdCloser closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // a live writer
  if (info.st_size == 0) {
    const auto now = fileSystemNow(folder);
    if (!now || between(info.st_mtim, *now) < kFreshTemporaryAge) return;
  }
  ::unlink(temporary.c_str());
}

void removeStaleTemporaries(const std::filesystem::path& folder,
                            const std::optional<std::string>& ofName) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto target = targetOfTemporary(name);
    if (!target || (ofName && *target != *ofName)) continue;
    removeIfStale(entry.path(), folder);
  }
}

// Flushes the folder holding `path` (its entries: a rename into it) to disk. A file system
// that cannot sync a folder (EINVAL) has nothing more to flush.
void syncFolderOf(const std::filesystem::path& path, const std::string& what) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, what);
  FdCloser closer(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) throwErrno(errno, what);
}

}  // namespace

void removeStaleTemporariesOf(const std::filesystem::path& path) {
  try {
    removeStaleTemporaries(path.has_parent_path() ? path.parent_path() : ".",
                           path.filename().string());
  } catch (...) {
  }
}

void removeStaleTemporariesIn(const std::filesystem::path& folder) {
  try {
    removeStaleTemporaries(folder, std::nullopt);
  } catch (...) {
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         unsigned mode) {
  const std::string what = "could not write " + path.string();
  removeStaleTemporariesOf(path);
  auto temporary = path;
  temporary += ".";
  temporary += hexEncode(secureRandomBytes(kTemporaryHexDigits / 2));
  temporary += kTemporarySuffix;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throwErrno(errno, what);
  FdCloser closer(fd);
  try {
    // Locked until it is renamed into place: a temporary nobody holds is a dead writer's.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) throwErrno(errno, what);
    }
    // The umask may have narrowed the mode further; set exactly what was asked, still before
    // any byte is written.
    if (::fchmod(fd, mode) != 0) throwErrno(errno, what);
    writeAll(fd, contents, what);
    if (::fsync(fd) != 0) throwErrno(errno, what);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno(errno, what);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The contents are in place; closing (which lets the lock go) cannot lose them. The rename is
  // durable only once the folder is on disk too: until then a power cut may bring back the old
  // file after the caller said the new one was stored.
  ::close(closer.release());
  syncFolderOf(path, what);
}

std::optional<std::string> readFileIfExists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, "could not read " + path.string());
  }
  FdCloser closer(fd);
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "could not read " + path.string());
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

void appendToFile(const std::filesystem::path& path, std::string_view line) {
  const std::string what = "could not append to " + path.string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno(errno, what);
  FdCloser closer(fd);
  // One write call per line: with O_APPEND the kernel places each write at the end whole.
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) throwErrno(errno, what);
  if (static_cast<std::size_t>(written) != line.size()) throwErrno(EIO, what);
}

void ensureDirectory(const std::filesystem::path& path, unsigned mode) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return;
  if (path.has_parent_path() && path.parent_path() != path) {
    ensureDirectory(path.parent_path(), mode);
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throwErrno(errno, "could not create " + path.string());
  }
}

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lockPath) {
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throwErrno(errno, "could not open " + lockPath.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd_);
    throwErrno(error, "could not lock " + lockPath.string());
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::filesystem::path ExclusiveFileLock::besides(const std::filesystem::path& path) {
  auto lock = path;
  lock += ".lock";
  return lock;
}

}  // namespace quillane
