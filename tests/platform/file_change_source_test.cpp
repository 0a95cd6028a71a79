// The system's file change source on a folder of the test's own.
#include "platform/file_change_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

namespace fs = std::filesystem;

// A source on an executor of its own, and what it reported.
struct WatchedFolder {
  void start(const fs::path& watched) {
    source->start(
        watched, [this](const std::string& name) { names.push_back(name); },
        [this](const std::string& why) { lost.push_back(why); });
  }
  // Runs the source's executor until `name` has been reported, at most 10 s.
  bool reported(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wasReported(name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool wasReported(const std::string& name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Stops, and runs the executor until the watch's last wait has ended.
  void stop() {
    source->stop();
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  std::unique_ptr<FileChangeSource> source = makeFileChangeSource(io.get_executor());
  std::vector<std::string> names;
  std::vector<std::string> lost;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class FileChangeSourceTest : public ::testing::Test, protected WatchedFolder {
 protected:
  TempDir folder;
};

TEST_F(FileChangeSourceTest, ReplacedWrittenAndRemovedFilesAreReportedByName) {
  write(folder.path() / "store.json", "{}");
  start(folder.path());

  // A store's write: a temporary beside it, renamed over it.
  write(folder.path() / "store.json.tmp", "{\"a\":1}");
  fs::rename(folder.path() / "store.json.tmp", folder.path() / "store.json");
  EXPECT_TRUE(reported("store.json"));

  names.clear();
  write(folder.path() / "log.jsonl", "line\n");
  EXPECT_TRUE(reported("log.jsonl"));

  names.clear();
  fs::remove(folder.path() / "store.json");
  EXPECT_TRUE(reported("store.json"));

  // Nothing of a sub-folder's files: what came after them is reported, they are not.
  names.clear();
  fs::create_directory(folder.path() / "inner");
  write(folder.path() / "inner" / "deep.json", "{}");
  write(folder.path() / "after.json", "{}");
  EXPECT_TRUE(reported("after.json"));
  EXPECT_FALSE(wasReported("deep.json"));

  // Nothing once stopped: the executor runs out of work as the watch's last wait ends.
  source->stop();
  write(folder.path() / "late.json", "{}");
  stop();
  EXPECT_FALSE(wasReported("late.json"));
  EXPECT_TRUE(lost.empty());
}

// Whatever the owner does to the folder, the one at the path is watched afterwards: the change
// is reported as everything having changed, files of the folder now at the path are reported,
// and files of the folder that was moved away are not.
TEST_F(FileChangeSourceTest, TheFolderIsFollowedByItsPath) {
  struct Case {
    const char* what;
    // Makes the folder the case starts with, in `root`; the path watched.
    std::function<fs::path(const fs::path& root)> make;
    // Changes the folder at the path; the folder moved away, if any.
    std::function<fs::path(const fs::path& root)> change;
  };
  const auto plainFolder = [](const fs::path& root) {
    fs::create_directory(root / "config");
    write(root / "config" / "store.json", "{}");
    return root / "config";
  };
  const auto linkedFolder = [](const fs::path& root) {
    fs::create_directory(root / "real");
    write(root / "real" / "store.json", "{}");
    fs::create_directory_symlink("real", root / "config");
    return root / "config";
  };
  const std::vector<Case> cases{
      {"restored from a copy by two renames", plainFolder,
       [](const fs::path& root) {
         fs::copy(root / "config", root / "copy");
         fs::rename(root / "config", root / "config.old");
         fs::rename(root / "copy", root / "config");
         return root / "config.old";
       }},
      {"removed and made anew", plainFolder,
       [](const fs::path& root) {
         fs::remove_all(root / "config");
         fs::create_directory(root / "config");
         return fs::path();
       }},
      {"a linked folder restored from a copy", linkedFolder,
       [](const fs::path& root) {
         fs::copy(root / "real", root / "copy");
         fs::rename(root / "real", root / "real.old");
         fs::rename(root / "copy", root / "real");
         return root / "real.old";
       }},
      {"a link pointed at another folder", linkedFolder,
       [](const fs::path& root) {
         fs::create_directory(root / "other");
         fs::create_directory_symlink("other", root / "config.new");
         fs::rename(root / "config.new", root / "config");
         return root / "real";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    WatchedFolder watch;
    const auto watched = c.make(root.path());
    watch.start(watched);

    const fs::path movedAway = c.change(root.path());
    EXPECT_TRUE(watch.reported(""));
    watch.names.clear();
    if (!movedAway.empty()) write(movedAway / "stale.json", "{}");
    write(watched / "store.json", "{\"new\":1}");
    EXPECT_TRUE(watch.reported("store.json"));
    EXPECT_FALSE(watch.wasReported("stale.json"));
    watch.stop();
    EXPECT_TRUE(watch.lost.empty());
  }
}

// A folder removed is followed while there is none at the path, until one is made there again.
TEST_F(FileChangeSourceTest, AFolderThatIsGoneIsWatchedAgainOnceMadeAnew) {
  const auto inner = folder.path() / "config";
  fs::create_directory(inner);
  start(inner);
  fs::remove(inner);
  EXPECT_TRUE(reported(""));

  names.clear();
  fs::create_directory(inner);
  EXPECT_TRUE(reported(""));
  write(inner / "store.json", "{}");
  EXPECT_TRUE(reported("store.json"));
  EXPECT_TRUE(lost.empty());
}

TEST_F(FileChangeSourceTest, AMissingFolderCannotBeWatched) {
  EXPECT_THROW(start(folder.path() / "missing"), std::system_error);
}

}  // namespace
}  // namespace quillane
