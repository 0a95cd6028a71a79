#pragma once
// The mark that tells the owner's tools a file came from elsewhere: a user extended attribute on
// the file.
#include <memory>
#include <string>
#include <string_view>

namespace quillane {

class DownloadMark {
 public:
  enum class Outcome {
    marked,
    // The file system keeps no user attributes; the file is unmarked.
    unsupported,
    failed,
  };

  virtual ~DownloadMark() = default;

  // Sets the mark's value (as given, no terminating NUL) on the open file `fd`; `errorNumber`
  // receives the system error of a failure.
  virtual Outcome apply(int fd, std::string_view value, int& errorNumber) = 0;
};

// The extended attribute named here (in the `user.` namespace), set through the descriptor, so
// no link is ever followed.
constexpr std::string_view kDownloadMarkAttribute = "user.quillane.quarantine";

std::shared_ptr<DownloadMark> makeDownloadMark();

}  // namespace quillane
