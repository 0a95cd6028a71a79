#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/download_mark.h"

namespace quillane {
namespace {

class ExtendedAttributeDownloadMark final : public DownloadMark {
 public:
  Outcome apply(int fd, std::string_view value, int& errorNumber) override {
    const std::string name(kDownloadMarkAttribute);
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) return Outcome::marked;
    errorNumber = errno;
    return errorNumber == ENOTSUP ? Outcome::unsupported : Outcome::failed;
  }
};

}  // namespace

std::shared_ptr<DownloadMark> makeDownloadMark() {
  return std::make_shared<ExtendedAttributeDownloadMark>();
}

}  // namespace quillane
