// The Linux file change source: one inotify descriptor, read on an Asio descriptor on the
// caller's executor. It watches the folder for its files and, to follow the folder by its path,
// the folder's parent for the folder's name (and, where the path is a symbolic link, the link's
// target's parent for the target's name, and so on). Whatever happens at the path (the folder
// moved, removed, replaced, made anew, a link re-pointed) the watches are set again by the
// path, and only then is the change reported, so nothing that happens after the report is
// missed. Each wake-up reads every queued event and reports each changed name once.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_change_source.h"

namespace quillane {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                        IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What a folder on the way to the watched one is watched for: the name it holds coming or going,
// and the folder itself going.
constexpr std::uint32_t kPathEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The events after which a watched folder is no longer watched, or some events were lost.
constexpr std::uint32_t kWatchLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
// How many symbolic links are followed from the path to the folder.
constexpr int kMaxLinks = 8;

std::system_error watchError(int error, const std::filesystem::path& path) {
  return std::system_error(error, std::generic_category(), "cannot watch " + path.string());
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// What a pending wait holds: the descriptor, the handlers and the watches, until the wait ends.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor executor, int fd, std::filesystem::path folder)
      : descriptor(std::move(executor), fd), folder(std::move(folder)) {}

  // Sets the watches for the path as it stands now: the folder when there is one, and every
  // folder on the way to it for the name it must hold. Watches no longer needed are removed.
  // Throws std::system_error when a folder that exists cannot be watched.
  void watchPath() {
    const int fd = descriptor.native_handle();
    std::map<int, std::set<std::string>> path;
    std::filesystem::path at = folder;
    for (int links = 0; links <= kMaxLinks; ++links) {
      // The nearest folder on the way that exists, watched for the next name below it.
      std::filesystem::path parent = at.parent_path();
      std::string name = at.filename().string();
      int wd = -1;
      for (;;) {
        wd = ::inotify_add_watch(fd, parent.c_str(), kPathEvents);
        if (wd >= 0) break;
        if (!missing(errno) || parent == parent.parent_path()) throw watchError(errno, parent);
        name = parent.filename().string();
        parent = parent.parent_path();
      }
      path[wd].insert(name);
      struct stat link {};
      if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
      std::error_code error;
      const std::filesystem::path target = std::filesystem::read_symlink(at, error);
      if (error) break;
      at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    std::optional<int> watched;
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kFolderEvents);
    if (wd >= 0) {
      watched = wd;
    } else if (!missing(errno)) {
      throw watchError(errno, folder);
    }
    // Watches of folders that are no longer on the way; one of the same folder keeps its number.
    std::set<int> kept;
    for (const auto& [pathWd, names] : path) kept.insert(pathWd);
    if (watched) kept.insert(*watched);
    for (const auto& [oldWd, names] : pathWatches) {
      if (!kept.contains(oldWd)) ::inotify_rm_watch(fd, oldWd);
    }
    if (folderWatch && !kept.contains(*folderWatch)) ::inotify_rm_watch(fd, *folderWatch);
    pathWatches = std::move(path);
    folderWatch = watched;
  }

  void awaitEvents() {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                            if (error || self->stopped) return;
                            if (self->readEvents()) self->awaitEvents();
                          });
  }

  // Reports what the queued events tell; false once the folder can no longer be followed.
  bool readEvents() {
    std::vector<std::string> names;
    bool pathChanged = false;
    const auto note = [&names](std::string name) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    };
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t length = ::read(descriptor.native_handle(), buffer, sizeof buffer);
      if (length <= 0) break;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len == 0 ? std::string() : std::string(event->name);
        if (event->mask & IN_Q_OVERFLOW) {
          pathChanged = true;
        } else if (folderWatch && event->wd == *folderWatch) {
          if (event->mask & kWatchLost) {
            pathChanged = true;
          } else {
            note(name);
          }
        } else if (auto found = pathWatches.find(event->wd); found != pathWatches.end()) {
          if ((event->mask & kWatchLost) || found->second.contains(name)) pathChanged = true;
        }
        // Anything else is of a watch removed already.
      }
    }
    if (pathChanged) {
      try {
        watchPath();
      } catch (const std::system_error& error) {
        lose(error.what());
        return false;
      }
      note(std::string());
    }
    for (const auto& name : names) {
      if (stopped) return false;
      onChange(name);
    }
    return !stopped;
  }

  void lose(const std::string& why) {
    if (stopped.exchange(true)) return;
    boost::system::error_code ignored;
    descriptor.close(ignored);
    if (onLost) onLost(why);
  }

  asio::posix::stream_descriptor descriptor;
  const std::filesystem::path folder;
  FileChangeSource::ChangeHandler onChange;
  FileChangeSource::LostHandler onLost;
  std::atomic<bool> stopped{false};
  // Touched where the descriptor is read (and before the first wait).
  std::optional<int> folderWatch;
  // The folders on the way to the watched one, each with the names it must hold.
  std::map<int, std::set<std::string>> pathWatches;
};

class InotifyFileChangeSource final : public FileChangeSource {
 public:
  explicit InotifyFileChangeSource(asio::any_io_executor executor)
      : executor_(std::move(executor)) {}
  ~InotifyFileChangeSource() override { stop(); }

  void start(const std::filesystem::path& folder, ChangeHandler onChange,
             LostHandler onLost) override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    auto watch = std::make_shared<Watch>(executor_, fd, std::filesystem::absolute(folder));
    watch->watchPath();  // closes the descriptor with the watch when it throws
    if (!watch->folderWatch) throw watchError(ENOENT, folder);
    watch->onChange = std::move(onChange);
    watch->onLost = std::move(onLost);
    watch_ = watch;
    asio::post(executor_, [watch] {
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
