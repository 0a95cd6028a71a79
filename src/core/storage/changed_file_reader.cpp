#include "core/storage/changed_file_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "shared/storage/secure_file.h"

namespace quillane {

ChangedFileReader::ChangedFileReader(std::filesystem::path path) : path_(std::move(path)) {}

bool ChangedFileReader::changedSinceLastRead() {
  lastSeen_.reset();
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    const int error = errno;
    lastRead_.reset();
    if (error == ENOENT) return true;
    throw std::system_error(error, std::generic_category(), "could not read " + path_.string());
  }
  lastSeen_ = Stamp{
      .device = status.st_dev,
      .inode = status.st_ino,
      .size = status.st_size,
      .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
      .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
  };
  return lastRead_ != lastSeen_;
}

std::optional<std::string> ChangedFileReader::read() {
  // The stamp kept is the one taken before the read: a file replaced in between is read in its
  // newer form and still differs from that stamp, so it is read once more rather than missed.
  lastRead_.reset();
  std::optional<std::string> contents = readFileIfExists(path_);
  if (contents) lastRead_ = lastSeen_;
  return contents;
}

}  // namespace quillane
