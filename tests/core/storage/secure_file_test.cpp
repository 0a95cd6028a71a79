#include "core/storage/secure_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(SecureFile, AtomicWriteIsPrivateAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path() / "secret.json";
  ::umask(0);
  writeFileAtomically(file, "first");
  writeFileAtomically(file, "second");
  ::umask(022);
  EXPECT_EQ(*readFileIfExists(file), "second");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(readFileIfExists(dir.path() / "missing"));
}

TEST(SecureFile, FailedWriteThrowsAndKeepsTheOldFile) {
  TempDir dir;
  auto file = dir.path() / "store.json";
  writeFileAtomically(file, "kept");
  EXPECT_THROW(writeFileAtomically(dir.path() / "no-such-folder" / "x.json", "x"),
               std::system_error);
  ::chmod(dir.path().c_str(), 0500);
  if (::geteuid() != 0) {  // root ignores folder permissions
    EXPECT_THROW(writeFileAtomically(file, "lost"), std::system_error);
  }
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(*readFileIfExists(file), "kept");
}

TEST(SecureFile, ConcurrentAppendsLoseNoLine) {
  TempDir dir;
  auto file = dir.path() / "audit.jsonl";
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) appendToFile(file, std::string(100, char('a' + w)) + "\n");
    });
  }
  for (auto& writer : writers) writer.join();
  auto contents = *readFileIfExists(file);
  EXPECT_EQ(contents.size(), 4u * 200u * 101u);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(SecureFile, LockExcludesOtherHolders) {
  TempDir dir;
  auto lockPath = ExclusiveFileLock::besides(dir.path() / "pending.json");
  EXPECT_EQ(lockPath.filename(), "pending.json.lock");
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        ExclusiveFileLock lock(lockPath);
        int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 400);
  EXPECT_EQ(modeOf(lockPath), 0600u);
}

}  // namespace
}  // namespace quillane
