// The system's file change source on a folder of the test's own.
#include "platform/file_change_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

class FileChangeSourceTest : public ::testing::Test {
 protected:
  // Runs the source's executor until `name` has been reported, at most 10 s.
  bool reported(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::find(names.begin(), names.end(), name) == names.end()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  TempDir folder;
  boost::asio::io_context io;
  std::unique_ptr<FileChangeSource> source = makeFileChangeSource(io.get_executor());
  std::vector<std::string> names;
};

TEST_F(FileChangeSourceTest, ReplacedWrittenAndRemovedFilesAreReportedByName) {
  write(folder.path() / "store.json", "{}");
  source->start(folder.path(), [&](const std::string& name) { names.push_back(name); });

  // A store's write: a temporary beside it, renamed over it.
  write(folder.path() / "store.json.tmp", "{\"a\":1}");
  std::filesystem::rename(folder.path() / "store.json.tmp", folder.path() / "store.json");
  EXPECT_TRUE(reported("store.json"));

  names.clear();
  write(folder.path() / "log.jsonl", "line\n");
  EXPECT_TRUE(reported("log.jsonl"));

  names.clear();
  std::filesystem::remove(folder.path() / "store.json");
  EXPECT_TRUE(reported("store.json"));

  // Nothing of a sub-folder's files: what came after them is reported, they are not.
  names.clear();
  std::filesystem::create_directory(folder.path() / "inner");
  write(folder.path() / "inner" / "deep.json", "{}");
  write(folder.path() / "after.json", "{}");
  EXPECT_TRUE(reported("after.json"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "deep.json"), 0);

  // Nothing once stopped: the executor runs out of work as the watch's last wait ends.
  source->stop();
  write(folder.path() / "late.json", "{}");
  io.restart();
  io.run();
  EXPECT_EQ(std::count(names.begin(), names.end(), "late.json"), 0);
}

TEST_F(FileChangeSourceTest, AFolderThatIsGoneIsReportedAsEverythingChanged) {
  const auto inner = folder.path() / "config";
  std::filesystem::create_directory(inner);
  source->start(inner, [&](const std::string& name) { names.push_back(name); });
  std::filesystem::remove(inner);
  EXPECT_TRUE(reported(""));
}

TEST_F(FileChangeSourceTest, AMissingFolderCannotBeWatched) {
  EXPECT_THROW(source->start(folder.path() / "missing", [](const std::string&) {}),
               std::system_error);
}

}  // namespace
}  // namespace quillane
