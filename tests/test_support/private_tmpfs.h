#pragma once
// A small disk of the test's own: a tmpfs of a given size mounted on a fresh folder, inside a
// mount namespace that only the calling thread enters, so the machine never sees it. It fills up
// as a real disk does: "No space left on device", and a write that crosses into a page the disk
// has no room for is cut short. Needs root (or CAP_SYS_ADMIN); `why()` says why the disk is not
// there, for the test's skip. Everything on it goes with it.
//
//   PrivateTmpfs disk(16 * 1024);
//   if (!disk.why().empty()) GTEST_SKIP() << disk.why();
//   SanitizedAuditLogger logger(disk.path() / "audit.jsonl");
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support/temp_dir.h"

namespace quillane {

class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(std::size_t bytes) {
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    // Nothing mounted from here on may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("the test's mounts cannot be made private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.c_str()) != 0) {
      why_ = std::string("no tmpfs could be mounted: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
    if (entered_) ::setns(original_, CLONE_NEWNS);
    if (original_ >= 0) ::close(original_);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // The top folder of the disk.
  const std::filesystem::path& path() const { return folder_.path(); }
  // Why the disk is not there; empty when it is.
  const std::string& why() const { return why_; }

 private:
  // Made before the mount and removed after it is gone.
  TempDir folder_;
  int original_ = -1;
  bool entered_ = false;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace quillane
