// The Linux file change source: one inotify descriptor watching one folder, read on an Asio
// descriptor on the caller's executor. Each wake-up reads every queued event and reports each
// changed name once.

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_change_source.h"

namespace quillane {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                         IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The events after which the folder is no longer watched, or some were lost.
constexpr std::uint32_t kEverythingMayHaveChanged =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

// What a pending wait holds: the descriptor and the handler, until the wait ends.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor executor, int fd) : descriptor(std::move(executor), fd) {}

  void awaitEvents() {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                            if (error || self->stopped) return;
                            self->readEvents();
                            self->awaitEvents();
                          });
  }

  void readEvents() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t length = ::read(descriptor.native_handle(), buffer, sizeof buffer);
      if (length <= 0) break;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        std::string name = (event->mask & kEverythingMayHaveChanged) || event->len == 0
                               ? std::string()
                               : std::string(event->name);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          names.push_back(std::move(name));
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    for (const auto& name : names) {
      if (stopped) return;
      onChange(name);
    }
  }

  asio::posix::stream_descriptor descriptor;
  FileChangeSource::ChangeHandler onChange;
  std::atomic<bool> stopped{false};
};

class InotifyFileChangeSource final : public FileChangeSource {
 public:
  explicit InotifyFileChangeSource(asio::any_io_executor executor)
      : executor_(std::move(executor)) {}
  ~InotifyFileChangeSource() override { stop(); }

  void start(const std::filesystem::path& folder, ChangeHandler onChange) override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    if (::inotify_add_watch(fd, folder.c_str(), kWatchedEvents) < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot watch " + folder.string());
    }
    watch_ = std::make_shared<Watch>(executor_, fd);
    watch_->onChange = std::move(onChange);
    asio::post(executor_, [watch = watch_] {
      if (!watch->stopped) watch->awaitEvents();
    });
  }

  void stop() override {
    if (!watch_ || watch_->stopped.exchange(true)) return;
    // Closed where it is read: the pending wait ends, and with it the watch.
    asio::post(executor_, [watch = watch_] {
      boost::system::error_code ignored;
      watch->descriptor.close(ignored);
    });
  }

 private:
  const asio::any_io_executor executor_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace

std::unique_ptr<FileChangeSource> makeFileChangeSource(boost::asio::any_io_executor executor) {
  return std::make_unique<InotifyFileChangeSource>(std::move(executor));
}

}  // namespace quillane
