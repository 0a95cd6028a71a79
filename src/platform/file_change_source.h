#pragma once

// Tells when files in one folder change: a file written and closed, created, moved in (a store
// file replaced by a rename) or out, or removed. Files in the folder's sub-folders are not
// watched.
//
// The folder is followed by its path: when it is moved away, removed, or replaced by another
// (a copy renamed into its place, a folder made anew), the folder that then stands at the path
// is watched from then on, as soon as there is one. When the path is a symbolic link, the
// folder it names is watched, and a link re-pointed or a linked folder replaced is followed the
// same way.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillane {

class FileChangeSource {
 public:
  // The name of the file that changed, without its folder; empty when changes may have been
  // missed (the system's queue of changes overflowed, or the folder at the path was moved,
  // removed, replaced or made anew), so that any file in it may have changed.
  using ChangeHandler = std::function<void(const std::string& fileName)>;
  // Why the folder can no longer be followed (the system's limit of watches reached, say);
  // nothing more is reported after it.
  using LostHandler = std::function<void(const std::string& why)>;

  virtual ~FileChangeSource() = default;

  // Begins watching `folder`: `onChange` runs on the source's executor, one call at a time,
  // for each change from now on (a burst of changes to one file may be reported once), and
  // `onLost` there at most once. Throws std::system_error when watching cannot begin (no such
  // folder, the system's limit of watches reached). Called at most once.
  virtual void start(const std::filesystem::path& folder, ChangeHandler onChange,
                     LostHandler onLost) = 0;
  // Ends watching; no call of either handler begins afterwards. Any thread; idempotent.
  virtual void stop() = 0;
};

// The system's source: inotify, read on `executor`.
std::unique_ptr<FileChangeSource> makeFileChangeSource(boost::asio::any_io_executor executor);

}  // namespace quillane
