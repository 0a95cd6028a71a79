#include "core/files/linkless_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace quillane {

LinklessFolder::Error::Error(std::filesystem::path path, int errorNumber)
    : std::runtime_error(path.string() + ": " + std::strerror(errorNumber)),
      path_(std::move(path)),
      errorNumber_(errorNumber) {}

bool LinklessFolder::Error::isNotAFolder() const {
  return errorNumber_ == ELOOP || errorNumber_ == ENOTDIR;
}

LinklessFolder LinklessFolder::open(const std::filesystem::path& base,
                                    const std::vector<std::string>& names,
                                    std::optional<unsigned> createMode, bool forceMode) {
  if (createMode) {
    std::error_code error;
    std::filesystem::create_directories(base, error);
    if (error) throw Error(base, error.value());
  }
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error(base, errno);
  LinklessFolder folder(fd, base);
  for (const auto& name : names) {
    const std::filesystem::path path = folder.path_ / name;
    if (createMode && mkdirat(folder.fd_, name.c_str(), *createMode) != 0 && errno != EEXIST) {
      throw Error(path, errno);
    }
    const int next =
        openat(folder.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw Error(path, errno);
    folder = LinklessFolder(next, path);
    if (createMode && forceMode) (void)fchmod(next, *createMode);
  }
  return folder;
}

LinklessFolder::LinklessFolder(LinklessFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LinklessFolder& LinklessFolder::operator=(LinklessFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LinklessFolder::~LinklessFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillane
