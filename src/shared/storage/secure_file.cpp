#include "shared/storage/secure_file.h"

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
  int get() const { return fd_; }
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

// Opens `path` itself, never through a symbolic link in its place; -1 with errno set on failure.
int openWithoutFollowing(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The failure of openWithoutFollowing, saying so when a link stands in the file's place.
[[noreturn]] void throwOpenError(int error, const std::filesystem::path& path,
                                 const std::string& what) {
  struct stat info {};
  if (error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throwErrno(error, what +
                          " (a symbolic link stands in its place and is not followed; "
                          "remove the link)");
  }
  throwErrno(error, what);
}

// How often an append follows a file that other writers keep moving aside (or fill again
// before it can) before it writes where it is.
constexpr int kMaxReopens = 64;

// Opens `path` for reading and appending; a missing file is made 0600 whatever the umask.
int openForAppending(const std::filesystem::path& path, const std::string& what) {
  // Only a file that others keep making and removing meanwhile brings the loop round again.
  for (int tries = 0; tries < kMaxReopens; ++tries) {
    int fd = openWithoutFollowing(path, O_RDWR | O_APPEND);
    if (fd >= 0) return fd;
    if (errno != ENOENT) throwOpenError(errno, path, what);
    fd = openWithoutFollowing(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return fd;
    }
    // Another writer made it meanwhile: open theirs.
    if (errno != EEXIST) throwOpenError(errno, path, what);
  }
  throwErrno(EEXIST, what);
}

int openLockFile(const std::filesystem::path& lockPath) {
  const int fd = openWithoutFollowing(lockPath, O_RDWR | O_CREAT, 0600);
  if (fd < 0) throwOpenError(errno, lockPath, "could not open " + lockPath.string());
  return fd;
}

void lockExclusively(int fd, const std::string& what) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throwErrno(errno, what);
  }
}

std::filesystem::path numbered(const std::filesystem::path& path, std::size_t number) {
  auto older = path;
  older += "." + std::to_string(number);
  return older;
}

// Moves `path` aside as "<name>.1", each older one up by one and the oldest beyond `kept`
// out; false when `path` itself could not be moved.
bool moveAside(const std::filesystem::path& path, std::size_t kept) {
  for (std::size_t number = std::max<std::size_t>(kept, 1); number > 1; --number) {
    ::rename(numbered(path, number - 1).c_str(), numbered(path, number).c_str());
  }
  return ::rename(path.c_str(), numbered(path, 1).c_str()) == 0;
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
    lockExclusively(fd, what);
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

void appendToFile(const std::filesystem::path& path, std::string_view line,
                  const std::optional<LineFileRotation>& rotation) {
  const std::string what = "could not append to " + path.string();
  for (int reopened = 0;; ++reopened) {
    FdCloser closer(openForAppending(path, what));
    const int fd = closer.get();
    lockExclusively(fd, what);
    struct stat held {};
    if (::fstat(fd, &held) != 0) throwErrno(errno, what);
    // Another writer may have moved the file aside while this one waited for the lock: the
    // line goes to the file now in its place (or, should that keep changing, to this one).
    struct stat named {};
    const bool inPlace = ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                         named.st_ino == held.st_ino;
    const bool lastTry = reopened >= kMaxReopens;
    if (!inPlace && !lastTry) continue;
    // A line that alone is larger than the bound still goes whole into a fresh file; a file
    // that cannot be moved aside takes the line rather than lose it.
    const auto size = static_cast<std::uint64_t>(held.st_size);
    if (rotation && !lastTry && size > 0 && size + line.size() > rotation->rotateAtBytes &&
        moveAside(path, rotation->olderFilesKept)) {
      continue;
    }
    // A line an earlier writer left open (cut short by a crash) is closed first, so that this
    // one is never joined to it.
    char last = '\n';
    std::string closed;
    std::string_view text = line;
    if (size > 0 && ::pread(fd, &last, 1, held.st_size - 1) == 1 && last != '\n') {
      closed = "\n" + std::string(line);
      text = closed;
    }
    try {
      writeAll(fd, text, what);
    } catch (...) {
      // Taken back whole: no later line is ever appended to a piece of this one. The lock
      // keeps other writers out until then.
      [[maybe_unused]] const int ignored = ::ftruncate(fd, held.st_size);
      throw;
    }
    return;
  }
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

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lockPath) : lockPath_(lockPath) {
  FdCloser closer(openLockFile(lockPath));
  lockExclusively(closer.get(), "could not lock " + lockPath.string());
  fd_ = closer.release();
}

std::unique_ptr<ExclusiveFileLock> ExclusiveFileLock::tryToTake(
    const std::filesystem::path& lockPath) {
  FdCloser closer(openLockFile(lockPath));
  while (::flock(closer.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    if (errno != EINTR) throwErrno(errno, "could not lock " + lockPath.string());
  }
  return std::unique_ptr<ExclusiveFileLock>(new ExclusiveFileLock(closer.release(), lockPath));
}

void ExclusiveFileLock::replaceNote(std::string_view note) {
  const std::string what = "could not write " + lockPath_.string();
  if (::ftruncate(fd_, 0) != 0) throwErrno(errno, what);
  if (::lseek(fd_, 0, SEEK_SET) < 0) throwErrno(errno, what);
  writeAll(fd_, note, what);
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
