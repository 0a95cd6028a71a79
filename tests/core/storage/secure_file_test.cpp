#include "core/storage/secure_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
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

// A writer killed while its temporary already holds bytes: the temporary it leaves is private
// (the mode is set before the first byte), and the next write of the same file removes it.
TEST(SecureFile, AKilledWritersTemporaryIsPrivateAndRemovedByTheNextWrite) {
  TempDir dir;
  const auto file = dir.path() / "pending.json";
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MODIFY), 0);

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
  std::filesystem::path temporary;
  alignas(inotify_event) char events[4096];
  while (temporary.empty()) {
    const ssize_t got = ::read(watch, events, sizeof events);
    ASSERT_GT(got, 0);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string_view(event->name).ends_with(".tmp")) {
        temporary = dir.path() / event->name;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(watch);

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

}  // namespace
}  // namespace quillane
