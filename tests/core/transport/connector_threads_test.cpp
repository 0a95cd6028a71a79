// A connector's threads: ordered jobs in order beside request jobs, the stop that drops what
// has not begun and awaits what runs, pools shared by two connectors, and the end of the
// threads when the last owner lets go on one of them, awaited before the shared pools go.
#include "core/transport/connector_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/threading/elastic_thread_pool.h"
#include "test_support/eventually.h"
#include "test_support/job_gate.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ConnectorThreadsTest, OrderedJobsRunInTurnWhileRequestsRunBesideThem) {
  ConnectorThreads threads(2, std::nullopt);
  JobGate gate;
  std::atomic<int> requestsDone{0};
  threads.runRequest([&] {
    gate.wait();
    ++requestsDone;
  });
  threads.runRequest([&] {
    gate.wait();
    ++requestsDone;
  });
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 2; }));

  // The requests hold both request threads; the ordered jobs still run, one after another.
  std::mutex lock;
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) {
    threads.runOrdered([&, i] {
      std::lock_guard guard(lock);
      seen.push_back(i);
    });
  }
  EXPECT_GT(threads.orderedJobs(), 0u);
  ASSERT_TRUE(eventually([&] { return threads.orderedJobs() == 0; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.at(i), i);
  EXPECT_EQ(requestsDone, 0);
  gate.open();
  ASSERT_TRUE(eventually([&] { return requestsDone == 2; }));
}

TEST(ConnectorThreadsTest, AStopAwaitsTheRunningJobsDropsTheRestAndAStartLetsJobsRunAgain) {
  ConnectorThreads threads(1, std::nullopt);
  JobGate gate;
  std::atomic<bool> runningJobEnded{false};
  threads.runRequest([&] {
    gate.wait();
    runningJobEnded = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  auto closed = std::async(std::launch::async, [&] {
    threads.closeJobs();
    return runningJobEnded.load();
  });
  gate.open();
  EXPECT_TRUE(closed.get()) << "the stop returned while a job of the connector still ran";

  std::atomic<int> jobs{0};
  threads.runRequest([&] { ++jobs; });
  threads.runOrdered([&] { ++jobs; });
  ASSERT_TRUE(eventually([&] { return threads.orderedJobs() == 0; }));
  EXPECT_EQ(jobs, 0);

  // Stopped from a job of its own: that job goes on, the next one does not begin.
  threads.openJobs();
  threads.runOrdered([&] {
    threads.closeJobs();
    ++jobs;
  });
  threads.runOrdered([&] { jobs += 10; });
  ASSERT_TRUE(eventually([&] { return threads.orderedJobs() == 0; }));
  EXPECT_EQ(jobs, 1);

  threads.openJobs();
  threads.runRequest([&] { ++jobs; });
  ASSERT_TRUE(eventually([&] { return jobs == 2; }));
}

TEST(ConnectorThreadsTest, TwoConnectorsOnSharedPoolsKeepTheirOwnOrderAndDoNotHoldEachOtherUp) {
  auto time = std::make_shared<ManualTimeSource>();
  ElasticThreadPool requests({.maxThreads = 2}, time);
  ElasticThreadPool stream({.maxThreads = 2}, time);
  const ConnectorThreads::SharedPools pools{.requests = requests.get_executor(),
                                            .stream = stream.get_executor()};
  ConnectorThreads relay(8, pools);
  ConnectorThreads direct(8, pools);

  // The relay's ordered queue is held by a slow stream frame: the direct link's goes on.
  JobGate gate;
  relay.runOrdered([&] { gate.wait(); });
  std::atomic<int> relayLater{0}, directDone{0};
  relay.runOrdered([&] { ++relayLater; });
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  for (int i = 0; i < 20; ++i) {
    direct.runOrdered([&, i] {
      if (directDone == i) ++directDone;
    });
  }
  ASSERT_TRUE(eventually([&] { return directDone == 20; }));
  EXPECT_EQ(relayLater, 0);
  gate.open();
  ASSERT_TRUE(eventually([&] { return relayLater == 1; }));
}

TEST(ConnectorThreadsTest, JobsLeftOnASharedPoolMayOutliveTheConnectorAndWhatTheyHold) {
  auto time = std::make_shared<ManualTimeSource>();
  ElasticThreadPool requests({.maxThreads = 1}, time);
  ElasticThreadPool stream({.maxThreads = 1}, time);
  JobGate gate;
  boost::asio::post(requests.get_executor(), [&] { gate.wait(); });
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));

  std::atomic<bool> ran{false};
  {
    ConnectorThreads threads(1, ConnectorThreads::SharedPools{.requests = requests.get_executor(),
                                                              .stream = stream.get_executor()});
    // A wait on the connector's own I/O context, held by a job that has not begun.
    std::shared_ptr<TimeSource::Timer> held =
        TimeSource::system()->startTimer(threads.io().get_executor(), 60, [] {});
    threads.runRequest([&ran, held] { ran = true; });
  }
  gate.open();
  requests.stop();
  requests.join();  // the job is dropped with what it held
  EXPECT_FALSE(ran);
}

TEST(ConnectorThreadsTest, TheLastOwnerLettingGoOnOneOfItsThreadsLeavesNothingOnceAwaited) {
  const std::size_t before = processThreads();
  for (const bool shared : {false, true}) {
    for (const bool onIOThread : {false, true}) {
      SCOPED_TRACE(std::string(shared ? "shared pools, " : "own pools, ") +
                   (onIOThread ? "on the I/O thread" : "in a request job"));
      // The daemon's pools go once the connector's end has been awaited: its strand over the
      // stream pool must be gone by then (a sanitizer run sees it if not).
      auto time = std::make_shared<ManualTimeSource>();
      auto requests = std::make_unique<ElasticThreadPool>(ElasticThreadPool::Settings{2}, time);
      auto stream = std::make_unique<ElasticThreadPool>(ElasticThreadPool::Settings{1}, time);
      std::optional<ConnectorThreads::SharedPools> pools;
      if (shared) pools = {.requests = requests->get_executor(), .stream = stream->get_executor()};
      auto threads = std::make_shared<ConnectorThreads>(2, pools);
      threads->runOrdered([] {});
      // The job lets go only once the test has: it is the last owner.
      std::promise<void> testLetGo;
      std::promise<void> letGo;
      auto job = [&testLetGo, &letGo, owner = threads]() mutable {
        testLetGo.get_future().wait();
        owner.reset();
        letGo.set_value();
      };
      if (onIOThread) {
        threads->postIO(std::move(job));
      } else {
        threads->runRequest(std::move(job));
      }
      threads.reset();
      testLetGo.set_value();
      letGo.get_future().get();
      ConnectorThreads::awaitLeftovers();
      requests->stop();
      requests->join();
      stream->stop();
      stream->join();
      requests.reset();
      stream.reset();
      // A thread joined may still be listed for a moment while the kernel lets it go.
      EXPECT_TRUE(eventually([&] { return processThreads() == before; }))
          << processThreads() << " threads, " << before << " before";
    }
  }
}

// The owner that lets go last may be a callback on the I/O thread that is still running when
// everyone else has let go and the leftovers were awaited: waiting for every connector to end
// waits for that one too.
TEST(ConnectorThreadsTest, WaitingForAllToEndCoversALastOwnerStillInACallback) {
  const std::size_t before = processThreads();
  auto threads = std::make_shared<ConnectorThreads>(1, std::nullopt);
  std::promise<void> callbackMayEnd;
  std::promise<void> callbackRuns;
  threads->postIO(
      [owner = threads, mayEnd = callbackMayEnd.get_future().share(), &callbackRuns]() mutable {
        callbackRuns.set_value();
        mayEnd.wait();
        owner.reset();
      });
  callbackRuns.get_future().wait();
  threads.reset();
  ConnectorThreads::awaitLeftovers();  // nothing ended on its own thread yet
  EXPECT_FALSE(ConnectorThreads::awaitAllEnded(std::chrono::milliseconds(0)));
  callbackMayEnd.set_value();
  ASSERT_TRUE(ConnectorThreads::awaitAllEnded(std::chrono::seconds(10)));
  // Its I/O thread and the thread that took its end over are joined.
  EXPECT_TRUE(eventually([&] { return processThreads() == before; }))
      << processThreads() << " threads, " << before << " before";
}

}  // namespace
}  // namespace quillane
