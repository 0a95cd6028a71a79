// The pool's bound, its threads made for work and ended after the idle wait (on time the test
// moves), and its stop.
#include "core/threading/elastic_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/job_gate.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

class ElasticThreadPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
};

TEST_F(ElasticThreadPoolTest, AtMostTheBoundRunsAtOnceAndTheOthersWaitTheirTurn) {
  ElasticThreadPool pool({.maxThreads = 2}, time);
  EXPECT_EQ(pool.threadCount(), 0u);
  JobGate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    boost::asio::post(pool.get_executor(), [&] {
      for (int now = ++running, seen = most;
           now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 2; }));
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(pool.threadCount(), 2u);
}

TEST_F(ElasticThreadPoolTest, ThreadsEndOnceNoJobRanForTheIdleWaitAndStartAgainForWork) {
  ElasticThreadPool pool({.maxThreads = 3, .idleSeconds = 30}, time);
  JobGate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(pool.get_executor(), [&] {
      gate.wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 3; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 3 && time->pendingTimers() == 1; }));
  ASSERT_EQ(pool.threadCount(), 3u);

  // A job in the middle of the wait: the check finds it and waits once more.
  time->advance(20);
  boost::asio::post(pool.get_executor(), [&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  const auto armed = time->timersStarted();
  time->advance(10);
  ASSERT_TRUE(eventually([&] { return time->timersStarted() == armed + 1; }));
  EXPECT_EQ(pool.threadCount(), 3u);

  // Quiet from now on: the next check (or the one after it, when the last job's thread was
  // still on its way back) ends them all.
  ASSERT_TRUE(eventually([&] {
    time->advance(30);
    return pool.threadCount() == 0;
  }));

  boost::asio::post(pool.get_executor(), [&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST_F(ElasticThreadPoolTest, StrandsOverThePoolKeepTheirOrder) {
  ElasticThreadPool pool({.maxThreads = 4}, time);
  const boost::asio::any_io_executor executor = pool.get_executor();
  auto first = boost::asio::make_strand(executor);
  auto second = boost::asio::make_strand(executor);
  std::mutex lock;
  std::vector<int> firstSeen, secondSeen;
  for (int i = 0; i < 200; ++i) {
    boost::asio::post(first, [&, i] {
      std::lock_guard guard(lock);
      firstSeen.push_back(i);
    });
    boost::asio::post(second, [&, i] {
      std::lock_guard guard(lock);
      secondSeen.push_back(i);
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return firstSeen.size() == 200 && secondSeen.size() == 200;
  }));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(firstSeen[i], i);
    EXPECT_EQ(secondSeen[i], i);
  }
}

TEST_F(ElasticThreadPoolTest, AStopDropsTheJobsNotBegunAndStartsNoThread) {
  ElasticThreadPool pool({.maxThreads = 1}, time);
  JobGate gate;
  std::atomic<int> done{0};
  boost::asio::post(pool.get_executor(), [&] {
    gate.wait();
    ++done;
  });
  boost::asio::post(pool.get_executor(), [&] { ++done; });
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  pool.stop();
  boost::asio::post(pool.get_executor(), [&] { ++done; });
  gate.open();
  pool.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(pool.threadCount(), 0u);
}

}  // namespace
}  // namespace quillane
