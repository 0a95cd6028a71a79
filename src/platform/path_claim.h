#pragma once
// A claim on a name, held for the life of the process or of the object, whatever happens to the
// files under that name: the serving lock claims the configuration folder's path so, and a
// folder replaced by a copy or made anew while a daemon serves is still claimed. The claim goes
// with the process however it ends.
//
//   auto claim = PathClaim::tryToClaim("serving " + folder.string());   // null when held
//   if (PathClaim::isHeld("serving " + folder.string())) ...            // takes nothing
#include <memory>
#include <string_view>

namespace quillane {

class PathClaim {
 public:
  // The claim, or null while another holder (in this process or another) has it. Throws
  // std::system_error when no claim can be made at all.
  static std::unique_ptr<PathClaim> tryToClaim(std::string_view name);
  // Whether some holder has the claim now, found without taking it (so that a holder starting
  // at the same moment is never refused for it). Throws std::system_error when it cannot be
  // told.
  static bool isHeld(std::string_view name);

  ~PathClaim();
  PathClaim(const PathClaim&) = delete;
  PathClaim& operator=(const PathClaim&) = delete;

 private:
  explicit PathClaim(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace quillane
