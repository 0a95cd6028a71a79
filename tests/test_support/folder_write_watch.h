#pragma once
// Watches a folder for files being written (inotify), for tests that end a writer the moment
// its first bytes reach a file: a temporary copy, a store's temporary.
//
//   FolderWriteWatch watch(folder);          // before the writer starts
//   ... start the writer in a child process ...
//   const auto name = watch.firstWritten([](std::string_view name) { return name.ends_with(".tmp");
//   });
//   ::kill(writer, SIGKILL);
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillane {

class FolderWriteWatch {
 public:
  explicit FolderWriteWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY) < 0) {
      throw std::system_error(errno, std::generic_category(), "inotify");
    }
  }
  ~FolderWriteWatch() { ::close(fd_); }
  FolderWriteWatch(const FolderWriteWatch&) = delete;
  FolderWriteWatch& operator=(const FolderWriteWatch&) = delete;

  // Blocks until bytes are written to a file of the folder whose name `matches`; its name, or
  // empty when the watch fails.
  std::string firstWritten(const std::function<bool(std::string_view)>& matches) {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, events, sizeof events);
      if (got <= 0) return {};
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && matches(event->name)) return event->name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

}  // namespace quillane
