#include "shared/text/large_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillane {
namespace {

constexpr std::size_t KiB = 1024;

using TextPool = LargeBufferPool<std::string>;

TextPool::Bounds smallBounds() {
  return {
      .smallest = 64 * KiB, .largest = 1024 * KiB, .keepPerClass = 2, .mostKeptBytes = 8192 * KiB};
}

// A buffer given back is handed out again for any size of its class, and only for those.
TEST(LargeBufferPool, ReusesAKeptBufferForEverySizeOfItsClass) {
  struct Case {
    std::size_t given;
    std::size_t asked;
    bool reused;
  };
  const Case cases[] = {
      {300 * KiB, 300 * KiB, true},     // the same size
      {300 * KiB, 257 * KiB, true},     // both round up to 512 KiB
      {300 * KiB, 512 * KiB, true},     // the class's own size
      {300 * KiB, 513 * KiB, false},    // the next class
      {300 * KiB, 200 * KiB, false},    // the class below
      {32 * KiB, 32 * KiB, false},      // below the smallest: never kept
      {2048 * KiB, 2048 * KiB, false},  // above the largest: never kept
  };
  for (const auto& c : cases) {
    TextPool pool(smallBounds());
    std::string given = pool.take(c.given);
    ASSERT_GE(given.capacity(), c.given);
    given.assign(c.given, 'x');
    const char* data = given.data();
    pool.giveBack(std::move(given));
    std::string taken = pool.take(c.asked);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), c.asked);
    EXPECT_EQ(taken.data() == data, c.reused) << c.given << " then " << c.asked;
    EXPECT_EQ(pool.reusedCount(), c.reused ? 1u : 0u);
  }
}

TEST(LargeBufferPool, KeepsAFewOfEachClassAndFreesTheRest) {
  TextPool pool(smallBounds());
  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool.take(100 * KiB));
  for (int i = 0; i < 5; ++i) taken.push_back(pool.take(600 * KiB));
  for (auto& buffer : taken) pool.giveBack(std::move(buffer));
  EXPECT_EQ(pool.keptCount(), 4u);
  EXPECT_EQ(pool.keptBytes(), 2 * 128 * KiB + 2 * 1024 * KiB);

  // Past the byte bound a class with room still frees what comes back.
  TextPool tight({.smallest = 64 * KiB,
                  .largest = 1024 * KiB,
                  .keepPerClass = 4,
                  .mostKeptBytes = 1536 * KiB});
  std::vector<std::string> large;
  for (int i = 0; i < 3; ++i) large.push_back(tight.take(1000 * KiB));
  for (auto& buffer : large) tight.giveBack(std::move(buffer));
  EXPECT_EQ(tight.keptCount(), 1u);
  EXPECT_LE(tight.keptBytes(), 1536 * KiB);

  pool.releaseKept();
  EXPECT_EQ(pool.keptCount(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
  EXPECT_GE(pool.take(100 * KiB).capacity(), 100 * KiB);
}

TEST(LargeBufferPool, KeepsBytesAsWellAsTexts) {
  LargeBufferPool<Bytes> pool(LargeBufferPool<Bytes>::Bounds{.smallest = 64 * KiB});
  Bytes bytes = pool.take(70 * KiB);
  bytes.resize(70 * KiB, 7);
  const auto* data = bytes.data();
  pool.giveBack(std::move(bytes));
  Bytes again = pool.take(128 * KiB);
  EXPECT_EQ(again.data(), data);
  EXPECT_TRUE(again.empty());
}

// Threads taking and giving back at once never share a buffer and never pass the bounds.
TEST(LargeBufferPool, ThreadsTakeAndGiveBackAtOnce) {
  TextPool pool(smallBounds());
  std::atomic<bool> overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &overlapped, t] {
      const char mark = static_cast<char>('a' + t);
      for (int i = 0; i < 2000; ++i) {
        const std::size_t size = (i % 2 ? 100 : 700) * KiB;
        std::string buffer = pool.take(size);
        buffer.assign(size, mark);
        std::this_thread::yield();
        if (buffer.front() != mark || buffer.back() != mark) overlapped = true;
        pool.giveBack(std::move(buffer));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_LE(pool.keptCount(), 4u);
  EXPECT_GT(pool.reusedCount(), 0u);
}

}  // namespace
}  // namespace quillane
