#pragma once
// The threads a connector runs on, and how they stop:
// - its own I/O thread: the sockets, the timers and the connector's serial work (reconnects,
//   matching passes), one after another;
// - its ordered jobs, one at a time in the order given (live-stream frames, proof steps), on
//   the stream threads;
// - its request jobs, side by side on a bounded pool (requests, handshakes, pairing).
// The stream threads and the request pool are the daemon's when given, shared by both
// connectors (each keeps its own order on the stream threads), else pools of the connector's
// own; either way they hold threads only while there is work.
//
//   ConnectorThreads threads(8, pools);  // pools: the daemon's, or none
//   RelayWebSocketLink link(threads.io(), ...);
//   threads.runOrdered([] { handleStreamFrame(); });
//   threads.runRequest([] { handleRequest(); });
//   threads.closeJobs();   // a stop: jobs not begun are dropped, running ones awaited
//
// Lifetime: jobs hold no part of the connector; a job that runs after the connector has gone
// finds its weak handle empty. Each job keeps the I/O context alive (not its thread), so links
// and timers a job still holds may go after the connector. The destructor stops the I/O thread
// and the connector's own pools and joins them, unless the last owner let go on one of these
// very threads (which cannot join itself): then a thread of its own joins them once that one
// is done; `awaitLeftovers` joins those, and the daemon calls it before its shared pools go.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace quillane {

class ConnectorThreads {
 public:
  // The daemon's pools, shared by its connectors.
  struct SharedPools {
    // Request jobs, each on a thread of its own while it runs.
    boost::asio::any_io_executor requests;
    // Ordered jobs: a connector's run one at a time, so this pool needs a thread per connector.
    boost::asio::any_io_executor stream;
  };
  using Job = std::function<void()>;

  // Without shared pools the connector gets its own: `ownRequestThreads` for requests, one for
  // its ordered jobs.
  ConnectorThreads(std::size_t ownRequestThreads, std::optional<SharedPools> shared);
  ~ConnectorThreads();
  ConnectorThreads(const ConnectorThreads&) = delete;
  ConnectorThreads& operator=(const ConnectorThreads&) = delete;

  boost::asio::io_context& io();
  // Runs `job` on the I/O thread.
  void postIO(Job job);
  // Runs `job` after the ordered jobs given before it, one at a time.
  void runOrdered(Job job);
  // The ordered jobs given and not yet done (or dropped).
  std::size_t orderedJobs() const;
  // Runs `job` beside the other request jobs.
  void runRequest(Job job);

  // Ordered and request jobs run again (a start), or (a stop) those not begun are dropped and
  // the running ones awaited, so that none runs once this returns. Called from a job of the
  // connector's own, the running ones are not awaited: that job would wait for itself.
  void openJobs();
  void closeJobs();

  // Whether the calling thread runs the I/O thread or a job of this connector.
  bool onOwnThread() const;

  // Waits until every connector whose last owner let go on one of its own threads has ended,
  // strands over the shared pools included. Not on a thread of a connector.
  static void awaitLeftovers();
  // Waits until no connector of the process runs anything any more: each one was let go, wherever
  // its last owner did so, its I/O thread has ended and its leftovers are awaited; at most
  // `limit`, false when some still run then. For a process's end (a test's), when nothing holds
  // a connector on purpose. Not on a thread of a connector.
  static bool awaitAllEnded(std::chrono::milliseconds limit);

 private:
  struct State;
  struct OwnPools;
  struct MarkedJob;
  class LeftoverThreads;
  static LeftoverThreads& leftoverThreads();
  void run(const boost::asio::any_io_executor& executor, Job job, bool ordered);

  // The I/O context and thread, and whether jobs may run; held by every job.
  std::shared_ptr<State> state_;
  // The pools of the connector's own, if any.
  std::unique_ptr<OwnPools> ownPools_;
  boost::asio::any_io_executor requests_;
  boost::asio::strand<boost::asio::any_io_executor> ordered_;
};

}  // namespace quillane
