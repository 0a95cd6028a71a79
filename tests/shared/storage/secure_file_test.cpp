#include "shared/storage/secure_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/folder_write_watch.h"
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

// A writer killed while its temporary already holds bytes: the temporary it leaves is private
// (the mode is set before the first byte), and the next write of the same file removes it.
TEST(SecureFile, AKilledWritersTemporaryIsPrivateAndRemovedByTheNextWrite) {
  TempDir dir;
  const auto file = dir.path() / "pending.json";
  FolderWriteWatch watch(dir.path());

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::umask(0);
    try {
      writeFileAtomically(file, std::string(128 * 1024 * 1024, 's'));
    } catch (...) {
    }
    ::_exit(0);
  }
  // The first bytes reaching the temporary end the writer.
  const std::string name =
      watch.firstWritten([](std::string_view name) { return name.ends_with(".tmp"); });
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_FALSE(name.empty());
  const auto temporary = dir.path() / name;

  ASSERT_TRUE(std::filesystem::exists(temporary)) << "the writer finished before it was killed";
  EXPECT_GT(std::filesystem::file_size(temporary), 0u);
  EXPECT_EQ(modeOf(temporary), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file));

  writeFileAtomically(file, "next");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SecureFile, OnlyStaleTemporariesOfOurWritesAreRemoved) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  auto seed = [&](const std::string& name, std::string_view contents) {
    const auto path = dir.path() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
    return path;
  };
  const auto dead = seed("store.json.00112233aabb.tmp", "secret");
  const auto live = seed("store.json.445566778899.tmp", "being written");
  const auto justCreated = seed("store.json.aabbccddeeff.tmp", "");
  // Empty too, but left a minute ago by a writer that died before its first byte.
  const auto emptyAndOld = seed("store.json.ffeeddccbbaa.tmp", "");
  struct stat created {};
  ASSERT_EQ(::stat(emptyAndOld.c_str(), &created), 0);
  const timespec minuteAgo{.tv_sec = created.st_mtim.tv_sec - 60, .tv_nsec = 0};
  const timespec stamps[2] = {minuteAgo, minuteAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, emptyAndOld.c_str(), stamps, 0), 0);
  const auto otherStore = seed("other.json.00112233aabb.tmp", "secret");
  const std::vector<std::filesystem::path> notTemporaries{
      seed("store.json.00112233AABB.tmp", "x"), seed("store.json.0011223344.tmp", "x"),
      seed("store.json.00112233aabb.tmp.bak", "x"), seed("store.json.lock", "")};
  // A live writer holds the lock of its temporary.
  const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);

  writeFileAtomically(file, "new");
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(justCreated));
  EXPECT_FALSE(std::filesystem::exists(emptyAndOld));
  EXPECT_TRUE(std::filesystem::exists(otherStore));
  for (const auto& path : notTemporaries) EXPECT_TRUE(std::filesystem::exists(path)) << path;

  removeStaleTemporariesIn(dir.path());
  EXPECT_FALSE(std::filesystem::exists(otherStore));
  EXPECT_TRUE(std::filesystem::exists(live));
  ::close(liveFd);
  removeStaleTemporariesIn(dir.path());
  EXPECT_FALSE(std::filesystem::exists(live));
  EXPECT_EQ(*readFileIfExists(file), "new");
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

TEST(SecureFile, AppendClosesALineAnEarlierWriterLeftOpen) {
  TempDir dir;
  const auto file = dir.path() / "audit.jsonl";
  writeFileAtomically(file, "{\"cut\":");
  appendToFile(file, "{}\n");
  appendToFile(file, "{}\n");
  EXPECT_EQ(*readFileIfExists(file), "{\"cut\":\n{}\n{}\n");
}

// Writers that move the file aside while others wait for it lose no line: each line lands whole
// in the file in place when it is written, and no file passes the bound.
TEST(SecureFile, ConcurrentAppendsWithRotationLoseNoLine) {
  TempDir dir;
  const auto file = dir.path() / "audit.jsonl";
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 200;
  constexpr std::size_t kFilesKept = 1000;  // more than are made: every line stays
  const LineFileRotation rotation{.rotateAtBytes = 1000, .olderFilesKept = kFilesKept};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLinesEach; ++i) {
        appendToFile(file, std::string(100, char('a' + w)) + "\n", rotation);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::size_t files = 0;
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_LE(entry.file_size(), rotation.rotateAtBytes) << entry.path();
    EXPECT_EQ(modeOf(entry.path()), 0600u);
    all += *readFileIfExists(entry.path());
  }
  EXPECT_GT(files, 2u);
  EXPECT_EQ(all.size(), kWriters * kLinesEach * 101u);
  for (std::size_t at = 0; at < all.size(); at += 101) {
    EXPECT_EQ(all.substr(at, 101), std::string(100, all[at]) + "\n") << at;
  }
}

// A link planted in place of an appended file or a lock file, pointing at a file elsewhere or
// at nothing, is refused with words that say so; nothing is written or made through it.
TEST(SecureFile, ALinkInPlaceOfAnAppendedFileOrALockIsRefused) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> open;
  } rows[] = {
      {"append", [](const auto& path) { appendToFile(path, "line\n"); }},
      {"wait for lock", [](const auto& path) { ExclusiveFileLock lock(path); }},
      {"try lock", [](const auto& path) { ExclusiveFileLock::tryToTake(path); }},
  };
  for (const auto& row : rows) {
    for (const bool targetExists : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (targetExists ? ", link to a file" : ", dangling"));
      TempDir dir;
      const auto elsewhere = dir.path() / "elsewhere";
      if (targetExists) writeFileAtomically(elsewhere, "owner's");
      const auto path = dir.path() / "file";
      std::filesystem::create_symlink(elsewhere, path);
      try {
        row.open(path);
        ADD_FAILURE() << "opened through the link";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
        EXPECT_NE(
            std::string(error.what())
                .find(
                    path.string() +
                    " (a symbolic link stands in its place and is not followed; remove the link)"),
            std::string::npos)
            << error.what();
      }
      EXPECT_EQ(readFileIfExists(elsewhere),
                targetExists ? std::optional<std::string>("owner's") : std::nullopt);
    }
  }
}

TEST(SecureFile, TryingALockHeldElsewhereGivesNothingAndItsNoteSaysWhoHoldsIt) {
  TempDir dir;
  const auto lockPath = dir.path() / "serving.lock";
  auto held = ExclusiveFileLock::tryToTake(lockPath);
  ASSERT_TRUE(held);
  held->replaceNote("a longer first note\n");
  held->replaceNote("pid 42\n");
  EXPECT_EQ(*readFileIfExists(lockPath), "pid 42\n");
  EXPECT_EQ(ExclusiveFileLock::tryToTake(lockPath), nullptr);
  held.reset();
  EXPECT_TRUE(ExclusiveFileLock::tryToTake(lockPath));
  EXPECT_EQ(modeOf(lockPath), 0600u);
}

}  // namespace
}  // namespace quillane
