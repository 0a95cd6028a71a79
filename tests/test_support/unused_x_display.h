#pragma once
// An X display name where no server runs, held for the object's life: a display number with no
// server socket whose lock file this object made, the way an X server claims its number, so no
// X server (the tests' own Xvfb picking a free number included) takes it meanwhile. The lock
// file goes with the object; one left by a test that died names a process that no longer runs,
// which X servers treat as stale.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillane {

class UnusedXDisplay {
 public:
  UnusedXDisplay() {
    // Far above the numbers servers started without one pick, so the search is short.
    for (int number = 900; number < 2000; ++number) {
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      char pid[16];
      const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
      [[maybe_unused]] const auto written = ::write(fd, pid, static_cast<std::size_t>(length));
      ::close(fd);
      lock_ = lock;
      name_ = ":" + std::to_string(number);
      return;
    }
    throw std::runtime_error("no unused X display number");
  }
  ~UnusedXDisplay() { ::unlink(lock_.c_str()); }
  UnusedXDisplay(const UnusedXDisplay&) = delete;
  UnusedXDisplay& operator=(const UnusedXDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

 private:
  std::string lock_;
  std::string name_;
};

}  // namespace quillane
