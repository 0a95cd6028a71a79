#include "core/terminal/live_terminal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process_launcher.h"
#include "test_support/eventually.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/manual_time_source.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// A terminal made of a socket pair: the stream reads and writes one end, the test the other.
// The client "exits" when the test writes to the exit socket.
class FakeTerminalLauncher : public ChildProcessLauncher {
 public:
  static constexpr int kClientPID = 424242;

  ~FakeTerminalLauncher() override {
    if (peerFD >= 0) ::close(peerFD);
    if (exitWriteFD >= 0) ::close(exitWriteFD);
  }

  std::variant<PseudoTerminalChild, ChildLaunchFailure> launchOnPseudoTerminal(
      const ChildProcessLaunch& launch, std::uint16_t columns, std::uint16_t rows) override {
    if (failWith) return *failWith;
    int pair[2];
    int exitPipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, exitPipe) != 0) {
      return ChildLaunchFailure{ChildLaunchFailure::Step::openPseudoTerminal, errno};
    }
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    if (!preloaded.empty()) {
      EXPECT_EQ(::write(pair[1], preloaded.data(), preloaded.size()),
                static_cast<ssize_t>(preloaded.size()));
    }
    peerFD = pair[1];
    exitWriteFD = exitPipe[1];
    std::lock_guard guard(lock);
    lastLaunch = launch;
    sizes.emplace_back(columns, rows);
    return PseudoTerminalChild{.masterFD = pair[0], .pid = kClientPID, .exitFD = exitPipe[0]};
  }
  bool setWindowSize(int, std::uint16_t columns, std::uint16_t rows) override {
    std::lock_guard guard(lock);
    sizes.emplace_back(columns, rows);
    return true;
  }
  void sendSignal(int pid, int signal) override {
    EXPECT_EQ(pid, kClientPID);
    // A killed client no longer holds its end of the terminal.
    if (signal == SIGKILL) ::shutdown(peerFD, SHUT_RDWR);
    std::lock_guard guard(lock);
    signals.push_back(signal);
  }
  bool tryReap(int) override {
    std::lock_guard guard(lock);
    ++reapAttempts;
    return !neverExits || (!signals.empty() && signals.back() == SIGKILL);
  }
  std::optional<std::string> runCapturingOutput(const ChildProcessLaunch&,
                                                std::chrono::milliseconds) override {
    return std::nullopt;
  }
  std::optional<FinishedChild> runToExit(const ChildProcessLaunch&,
                                         std::chrono::milliseconds) override {
    return std::nullopt;
  }

  // As a client exits: its end of the terminal closes (the stream reads to the end), then the
  // exit shows. The stream may have closed its end already: no SIGPIPE then.
  void exitClient() const {
    ::shutdown(peerFD, SHUT_WR);
    exitClientKeepingTerminalOpen();
  }
  // As when another process still holds the terminal: the exit shows, the end never comes.
  void exitClientKeepingTerminalOpen() const { ::send(exitWriteFD, "x", 1, MSG_NOSIGNAL); }
  std::vector<int> signalsSent() const {
    std::lock_guard guard(lock);
    return signals;
  }
  std::vector<std::pair<int, int>> sizesSet() const {
    std::lock_guard guard(lock);
    return sizes;
  }

  std::string preloaded;
  std::optional<ChildLaunchFailure> failWith;
  bool neverExits = false;
  std::atomic<int> peerFD{-1};
  int exitWriteFD = -1;

  mutable std::mutex lock;
  ChildProcessLaunch lastLaunch;
  std::vector<int> signals;
  std::vector<std::pair<int, int>> sizes;
  int reapAttempts = 0;
};

// What a stream handed on: "out:" + bytes for each chunk and "end:" + reason, in order.
class StreamRecorder {
 public:
  void attach(LiveTerminalStream& stream) {
    stream.onOutput = [this](ByteView chunk) { add("out:" + toString(chunk)); };
    stream.onEnded = [this](const std::string& reason) { add("end:" + reason); };
  }
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  template <class Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kPatience, [&] { return predicate(events_); });
  }
  bool waitForEnd() {
    return waitUntil(
        [](const auto& events) { return !events.empty() && events.back().starts_with("end:"); });
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::string output() const { return outputOf(events()); }
  static std::string outputOf(const std::vector<std::string>& events) {
    std::string all;
    for (const auto& event : events) {
      if (event.starts_with("out:")) all += event.substr(4);
    }
    return all;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Reads the test's end of the fake terminal until `size` bytes came (or the patience ran out).
std::string readTerminal(int fd, std::size_t size) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  char buffer[65536];
  while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

class LiveTerminalStreamTest : public ::testing::Test {
 protected:
  ~LiveTerminalStreamTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<LiveTerminalStream> makeStream(
      std::int64_t columns = 80, std::int64_t rows = 24,
      std::shared_ptr<TimeSource> time = TimeSource::system()) {
    auto stream = std::make_shared<LiveTerminalStream>(io_.get_executor(), "ql-main", columns, rows,
                                                       launcher_, time, "/bin/sh");
    recorder_.attach(*stream);
    return stream;
  }

  // Runs the work posted to the stream's thread so far (and what that work posts in turn).
  void drainStreamThread() {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> reached;
      boost::asio::post(io_, [&reached] { reached.set_value(); });
      ASSERT_EQ(reached.get_future().wait_for(kPatience), std::future_status::ready);
    }
  }

  // Real waits, on the terminal's short coalescing time; tests that count the daemon's waits
  // give a stream time of their own.
  std::shared_ptr<TimeSource> time_ = TimeSource::system();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::shared_ptr<FakeTerminalLauncher> launcher_ = std::make_shared<FakeTerminalLauncher>();
  StreamRecorder recorder_;
};

TEST_F(LiveTerminalStreamTest, SizesAreClampedAtConstruction) {
  struct Case {
    std::int64_t columns, rows, wantColumns, wantRows;
  };
  for (const Case& c : {Case{10, 2, 20, 5}, Case{1000, 1000, 500, 300}, Case{80, 24, 80, 24}}) {
    auto stream = makeStream(c.columns, c.rows);
    EXPECT_EQ(stream->columns(), c.wantColumns);
    EXPECT_EQ(stream->rows(), c.wantRows);
  }
}

TEST_F(LiveTerminalStreamTest, StartsTheClientWithTheFixedArguments) {
  auto stream = makeStream(100, 30);
  stream->start("quillane-remote-isolated", "/nonexistent/folder");
  const ChildProcessLaunch launch = launcher_->lastLaunch;
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "/";
  EXPECT_EQ(launch.arguments, (std::vector<std::string>{"/bin/sh", "-u", "-f", "/dev/null", "-L",
                                                        "quillane-remote-isolated", "new-session",
                                                        "-A", "-s", "ql-main", "-c", home}));
  EXPECT_EQ(launcher_->sizesSet().front(), std::make_pair(100, 30));
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

// Output read after the gate found room goes out before the gate is asked again: one look lets
// at most one chunk out, so a terminal overshoots its path's bound by one message at most.
TEST_F(LiveTerminalStreamTest, EachLookAtTheGateLetsAtMostOneChunkOut) {
  std::string data;
  for (std::size_t i = 0; i < 60000; ++i) data += static_cast<char>('a' + i % 26);
  launcher_->preloaded = data;
  auto stream = makeStream();
  std::mutex lock;
  std::condition_variable asked;
  int looks = 0;
  bool open = false;
  std::function<void()> resume;
  stream->outputGate = [&](std::function<void()> again) {
    std::lock_guard guard(lock);
    ++looks;
    asked.notify_all();
    if (looks == 1 || open) return true;
    resume = std::move(again);
    return false;
  };
  stream->start("socket", std::nullopt);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(asked.wait_for(guard, kPatience, [&] { return looks >= 2; }));
  }
  EXPECT_LE(recorder_.output().size(), LiveTerminalStream::maxChunkBytes);
  {
    std::lock_guard guard(lock);
    open = true;
  }
  resume();
  ASSERT_TRUE(recorder_.waitUntil(
      [&](const auto& events) { return StreamRecorder::outputOf(events).size() >= data.size(); }));
  EXPECT_EQ(recorder_.output(), data);
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

TEST_F(LiveTerminalStreamTest, OutputIsCoalescedIntoChunksOfAtMost8192BytesInOrder) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  for (const Case& c :
       {Case{100, {100}}, Case{60000, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 2656}}}) {
    SCOPED_TRACE(c.size);
    StreamRecorder recorder;
    std::string data;
    for (std::size_t i = 0; i < c.size; ++i) data += static_cast<char>('a' + i % 26);
    launcher_->preloaded = data;
    auto stream = makeStream();
    recorder.attach(*stream);
    stream->start("socket", std::nullopt);
    ASSERT_TRUE(recorder.waitUntil(
        [&](const auto& events) { return StreamRecorder::outputOf(events).size() == c.size; }));
    std::vector<std::size_t> sizes;
    for (const auto& event : recorder.events()) sizes.push_back(event.size() - 4);
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(recorder.output(), data);
    stream->close("done");
    ASSERT_TRUE(recorder.waitForEnd());
  }
}

TEST_F(LiveTerminalStreamTest, OutputReadJustBeforeTheClientExitsGoesOutBeforeTheEnd) {
  launcher_->preloaded = "last words";
  auto stream = makeStream();
  stream->start("socket", std::nullopt);
  launcher_->exitClient();
  ASSERT_TRUE(recorder_.waitForEnd());
  EXPECT_EQ(recorder_.events(),
            (std::vector<std::string>{"out:last words", "end:tmux client exited"}));
  EXPECT_TRUE(stream->isEnded());
  EXPECT_EQ(launcher_->signalsSent(), std::vector<int>{});  // exited by itself: no signal
}

// The client's last output and its exit arrive together, on the threads the daemon's live
// terminals share: the bytes reach the phone whole and before the end, every time (the read
// that takes them may complete on another thread while the exit is handled). Also when the
// terminal never reaches its end of file: the drain limit ends the stream then.
TEST_F(LiveTerminalStreamTest, TheLastBytesBeforeTheClientExitsArriveWholeAndInOrder) {
  boost::asio::thread_pool threads(2);
  const std::string last = "last words before exit";
  for (int round = 0; round < 200; ++round) {
    const bool terminalCloses = round % 50 != 49;
    auto launcher = std::make_shared<FakeTerminalLauncher>();
    StreamRecorder recorder;
    auto stream = std::make_shared<LiveTerminalStream>(threads.get_executor(), "ql-main", 80, 24,
                                                       launcher, time_, "/bin/sh");
    recorder.attach(*stream);
    stream->start("socket", std::nullopt);
    ASSERT_TRUE(eventually([&] { return launcher->peerFD.load() >= 0; }));
    ASSERT_EQ(::send(launcher->peerFD, last.data(), last.size(), 0),
              static_cast<ssize_t>(last.size()));
    if (terminalCloses) ::shutdown(launcher->peerFD, SHUT_WR);
    launcher->exitClientKeepingTerminalOpen();
    ASSERT_TRUE(recorder.waitForEnd());
    ASSERT_EQ(recorder.events(),
              (std::vector<std::string>{"out:" + last, "end:tmux client exited"}))
        << "round " << round;
  }
  threads.join();
}

TEST_F(LiveTerminalStreamTest, ClosingTwiceHangsUpTheClientOnceAndEndsOnceWithTheFirstReason) {
  auto stream = makeStream();
  stream->start("socket", std::nullopt);
  stream->close("closed by phone");
  stream->close("the Mac companion is restarting");
  launcher_->exitClient();
  ASSERT_TRUE(recorder_.waitForEnd());
  stream->write(toBytes("late"));
  stream->close("again");
  drainStreamThread();  // any wrongly posted work has run
  EXPECT_EQ(recorder_.events(), std::vector<std::string>{"end:closed by phone"});
  EXPECT_EQ(launcher_->signalsSent(), std::vector<int>{SIGHUP});
}

TEST_F(LiveTerminalStreamTest, CloseBeforeStartEndsWithoutSignal) {
  auto stream = makeStream();
  stream->close("closed by phone");
  ASSERT_TRUE(recorder_.waitForEnd());
  EXPECT_EQ(launcher_->signalsSent(), std::vector<int>{});
}

TEST_F(LiveTerminalStreamTest, ResizeSignalsOnlyARealChangeAndRedrawAlwaysSignals) {
  auto stream = makeStream(500, 24);
  stream->start("socket", std::nullopt);
  stream->resize(500, 24);  // unchanged
  stream->resize(600, 24);  // clamped to the current size
  stream->resize(100, 1);   // becomes 100 x 5
  stream->requestFullRedraw();
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
  EXPECT_EQ(launcher_->sizesSet(), (std::vector<std::pair<int, int>>{{500, 24}, {100, 5}}));
  EXPECT_EQ(stream->columns(), 100);
  EXPECT_EQ(stream->rows(), 5);
  EXPECT_EQ(launcher_->signalsSent(), (std::vector<int>{SIGWINCH, SIGWINCH, SIGHUP}));
}

TEST_F(LiveTerminalStreamTest, WritesReachTheTerminalInOrder) {
  auto stream = makeStream();
  stream->start("socket", std::nullopt);
  stream->write(toBytes("echo "));
  stream->write(Bytes{});
  stream->write(toBytes("hello\r"));
  EXPECT_EQ(readTerminal(launcher_->peerFD, 11), "echo hello\r");
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

// A keystroke does not wait for the strand's thread: it reaches the terminal while that thread
// is busy elsewhere.
TEST_F(LiveTerminalStreamTest, AKeystrokeReachesTheTerminalWhileTheStrandsThreadIsBusy) {
  auto stream = makeStream();
  stream->start("socket", std::nullopt);
  stream->write(toBytes("ready"));
  ASSERT_EQ(readTerminal(launcher_->peerFD, 5), "ready");  // the client was taken over
  // The strand finishes that write: its job, then the write's completion in a second turn.
  for (int turn = 0; turn < 2; ++turn) {
    std::promise<void> ran;
    boost::asio::post(io_, [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }

  std::promise<void> release;
  boost::asio::post(io_, [done = release.get_future()] { done.wait(); });
  stream->write(toBytes("k"));
  EXPECT_EQ(readTerminal(launcher_->peerFD, 1), "k");
  release.set_value();
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

// What a full terminal does not take waits for it on the strand, and every later write,
// resize or not, goes in behind it, while the client reads: the terminal receives every byte
// once and in order. A write refused for what still waits is sent again, as a phone does.
TEST_F(LiveTerminalStreamTest, WritesKeepTheirOrderThroughAFullTerminal) {
  auto stream = makeStream();
  stream->start("socket", std::nullopt);
  stream->write(toBytes("<"));
  ASSERT_EQ(readTerminal(launcher_->peerFD, 1), "<");

  std::vector<std::string> pieces;
  for (int round = 0; round < 20; ++round) {
    pieces.push_back(std::string(256 * 1024, static_cast<char>('a' + round)));
    for (int i = 0; i < 20; ++i) pieces.push_back(std::to_string(round * 20 + i) + ",");
  }
  std::string expected;
  for (const auto& piece : pieces) expected += piece;
  auto received = std::async(std::launch::async,
                             [&] { return readTerminal(launcher_->peerFD, expected.size()); });
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 50 == 0) stream->resize(80 + static_cast<std::int64_t>(i / 50), 24);
    ASSERT_TRUE(eventually([&] { return stream->write(toBytes(pieces[i])); }, kPatience)) << i;
  }
  EXPECT_TRUE(received.get() == expected);
  // Once the terminal has taken everything, keystrokes go in at once again, still in order.
  stream->write(toBytes("end"));
  EXPECT_EQ(readTerminal(launcher_->peerFD, 3), "end");
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

// A client that reads nothing: what its terminal does not take waits in the daemon only up to
// the bound; past it a write is refused whole, never in part, and once the client reads again
// the terminal receives every accepted byte once and in order and takes new writes.
TEST_F(LiveTerminalStreamTest, WhatTheTerminalDoesNotTakeIsBoundedAndPastItInputIsRefused) {
  auto stream = makeStream();
  stream->start("socket", std::nullopt);
  stream->write(toBytes("<"));
  ASSERT_EQ(readTerminal(launcher_->peerFD, 1), "<");

  std::string accepted;
  bool refused = false;
  // Up to 64 MiB: far more than the bound and any socket's buffer together.
  constexpr std::size_t kPiece = 16 * 1024;
  for (int i = 0; i < 4096 && !refused; ++i) {
    const std::string piece(kPiece, static_cast<char>('a' + i % 26));
    refused = !stream->write(toBytes(piece));
    if (!refused) accepted += piece;
  }
  ASSERT_TRUE(refused) << accepted.size() << " bytes accepted";
  // Refused only once the bound held no room for one more piece; the terminal may not have
  // taken anything yet, and the first keystroke may still count until its write completes.
  EXPECT_GE(accepted.size() + kPiece, LiveTerminalStream::kMaxWaitingInputBytes);
  EXPECT_FALSE(stream->write(Bytes(LiveTerminalStream::kMaxWaitingInputBytes + 1, 'z')));
  EXPECT_TRUE(readTerminal(launcher_->peerFD, accepted.size()) == accepted);
  // Taken again once the terminal has taken what waited; a piece of the whole bound too.
  ASSERT_TRUE(eventually([&] { return stream->write(toBytes("after")); }, kPatience));
  EXPECT_EQ(readTerminal(launcher_->peerFD, 5), "after");
  ASSERT_TRUE(eventually(
      [&] { return stream->write(Bytes(LiveTerminalStream::kMaxWaitingInputBytes, 'w')); },
      kPatience));
  EXPECT_EQ(readTerminal(launcher_->peerFD, LiveTerminalStream::kMaxWaitingInputBytes),
            std::string(LiveTerminalStream::kMaxWaitingInputBytes, 'w'));
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

TEST_F(LiveTerminalStreamTest, AClientThatIgnoresTheHangUpIsKilledAfterFiftyChecks) {
  launcher_->neverExits = true;
  const auto time = std::make_shared<ManualTimeSource>();
  auto stream = makeStream(80, 24, time);
  stream->start("socket", std::nullopt);
  stream->close("closed by phone");
  ASSERT_TRUE(recorder_.waitForEnd());
  // The reaper asks at once and then every 20 ms; each step waits for its next wait.
  const auto nextCheck = [&] {
    ASSERT_TRUE(eventually([&] { return time->pendingTimers() == 1; }));
    time->advance(0.02);
  };
  for (int check = 1; check < 49; ++check) nextCheck();
  EXPECT_EQ(launcher_->signalsSent(), std::vector<int>{SIGHUP}) << "patient for 49 checks";
  nextCheck();
  ASSERT_TRUE(eventually([&] { return launcher_->signalsSent().size() == 2; }));
  EXPECT_EQ(launcher_->signalsSent(), (std::vector<int>{SIGHUP, SIGKILL}));
  nextCheck();  // collected after the kill: no more checks
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(launcher_->lock);
    return launcher_->reapAttempts == 51;
  }));
  drainStreamThread();
  EXPECT_EQ(time->pendingTimers(), 0u);
}

// The tmux server gets the client's terminal with the client's command and stops, taking
// every session with it, when it runs the command on a terminal already hung up. A closed
// stream keeps its end open until no process holds the client's end, for a bounded time.
TEST_F(LiveTerminalStreamTest, AClosedTerminalIsHungUpOnlyOnceNothingHoldsTheClientsEnd) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "held past the bound");
    const auto time = std::make_shared<ManualTimeSource>();
    auto stream = makeStream(80, 24, time);
    StreamRecorder recorder;
    recorder.attach(*stream);
    stream->start("socket", std::nullopt);
    stream->close("closed by phone");
    ASSERT_TRUE(recorder.waitForEnd());
    drainStreamThread();
    // The client is collected at the first check; its end is still held.
    const int peer = launcher_->peerFD;
    const auto hungUp = [&] {
      char byte = 0;
      return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    };
    const auto nextCheck = [&] {
      time->advance(0.02);
      ASSERT_TRUE(time->waitForFiredTimers());
    };
    const int checksBefore = released ? 3 : 248;
    for (int check = 0; check < checksBefore; ++check) nextCheck();
    EXPECT_EQ(time->pendingTimers(), 1u);
    EXPECT_FALSE(hungUp());
    if (released) ::shutdown(peer, SHUT_WR);
    nextCheck();
    EXPECT_TRUE(hungUp());
    EXPECT_EQ(time->pendingTimers(), 0u);
    ::close(launcher_->peerFD.exchange(-1));
    ::close(std::exchange(launcher_->exitWriteFD, -1));
  }
}

TEST_F(LiveTerminalStreamTest, StartFailuresCarryTheirDomainCodeAndSentence) {
  struct Case {
    std::optional<ChildLaunchFailure> failure;
    std::string tmuxPath;
    std::string domain;
    int code;
    std::string text;
  };
  for (const Case& c : {
           Case{ChildLaunchFailure{ChildLaunchFailure::Step::openPseudoTerminal, 24}, "/bin/sh",
                "POSIX", 24, "openpty failed (errno 24)"},
           Case{ChildLaunchFailure{ChildLaunchFailure::Step::spawn, 2}, "/bin/sh", "POSIX", 2,
                "posix_spawn tmux failed (2)"},
           Case{std::nullopt, "/nonexistent/tmux", "LiveTerminalStream", 1,
                "tmux not found at /nonexistent/tmux"},
       }) {
    SCOPED_TRACE(c.text);
    launcher_->failWith = c.failure;
    auto stream = std::make_shared<LiveTerminalStream>(io_.get_executor(), "ql-main", 80, 24,
                                                       launcher_, time_, c.tmuxPath);
    try {
      stream->start("socket", std::nullopt);
      ADD_FAILURE() << "start did not fail";
    } catch (const LiveTerminalStreamError& error) {
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

TEST_F(LiveTerminalStreamTest, ADiscardedStreamThatHeldItselfIsReleasedWithoutEnding) {
  launcher_->failWith = ChildLaunchFailure{ChildLaunchFailure::Step::spawn, 2};
  auto stream = makeStream();
  stream->onEnded = [self = stream](const std::string&) { FAIL() << "a discarded stream ended"; };
  std::weak_ptr<LiveTerminalStream> watch = stream;
  EXPECT_THROW(stream->start("socket", std::nullopt), LiveTerminalStreamError);
  stream->discard();
  stream.reset();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(TmuxExecutablePathTest, TakesTheFirstExecutableSearchPathElseTheFirstPath) {
  TempDir folder;
  const std::string plainFile = (folder.path() / "tmux").string();
  { std::ofstream(plainFile) << "#!/bin/sh\n"; }
  std::filesystem::permissions(plainFile, std::filesystem::perms::owner_read);
  struct Case {
    std::vector<std::string_view> paths;
    std::string want;
  };
  for (const Case& c : {
           Case{{"/nonexistent/tmux", "/bin/sh", "/bin/ls"}, "/bin/sh"},
           Case{{plainFile, "/bin/ls"}, "/bin/ls"},  // a file, but not executable
           Case{{"/nonexistent/a", "/nonexistent/b"}, "/nonexistent/a"},
       }) {
    EXPECT_EQ(LiveTerminalStream::firstExecutablePath(c.paths), c.want);
  }
}

// The real thing: a tmux client on a pseudo-terminal, attached to the isolated server.
TEST_F(LiveTerminalStreamTest, TypesIntoRealTmuxWithoutTheDaemonsSecretsAndEndsWhenTmuxDoes) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  ::setenv("RELAY_CHANNEL_SECRET", "do-not-leak", 1);
  auto stream = std::make_shared<LiveTerminalStream>(io_.get_executor(), "real-1", 90, 20,
                                                     makeChildProcessLauncher(), time_);
  recorder_.attach(*stream);
  stream->start(std::string(IsolatedTmuxServer::socketName), std::nullopt);
  ::unsetenv("RELAY_CHANNEL_SECRET");
  stream->write(toBytes("echo \"$((6*7))-$QUILLANE_REMOTE-${RELAY_CHANNEL_SECRET:-none}\"\r"));
  EXPECT_TRUE(recorder_.waitUntil([](const auto& events) {
    return StreamRecorder::outputOf(events).find("42-1-none") != std::string::npos;
  })) << recorder_.output();
  EXPECT_NE(
      tmux.run("display-message -p -t =real-1: '#{client_width}x#{client_height}'").find("90x20"),
      std::string::npos);
  tmux.run("kill-session -t =real-1:");
  ASSERT_TRUE(recorder_.waitForEnd());
  EXPECT_EQ(recorder_.events().back(), "end:tmux client exited");
}

// A folder that tmux would read as a format ("#(...)" runs a command) is opened as named.
TEST_F(LiveTerminalStreamTest, AFolderWithHashSignsIsOpenedExactlyAsNamed) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  TempDir folder;
  const std::filesystem::path marker = folder.path() / "ran";
  const std::filesystem::path project = folder.path() / ("C#(touch " + marker.string() + ")");
  std::filesystem::create_directories(project);
  auto stream = std::make_shared<LiveTerminalStream>(io_.get_executor(), "hash-1", 80, 24,
                                                     makeChildProcessLauncher(), time_);
  recorder_.attach(*stream);
  stream->start(std::string(IsolatedTmuxServer::socketName), project.string());
  EXPECT_TRUE(eventually([&] { return tmux.run("has-session -t =hash-1:").empty(); }, kPatience));
  EXPECT_EQ(tmux.paneFolderOnceItIs("hash-1", project.string()), project.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  stream->close("done");
  ASSERT_TRUE(recorder_.waitForEnd());
}

}  // namespace
}  // namespace quillane
