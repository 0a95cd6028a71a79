#include "core/terminal/live_terminal_stream.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/terminal/isolated_tmux_environment.h"
#include "core/terminal/tmux_format_literal.h"
#include "platform/child_process_launcher.h"

namespace quillane {

namespace asio = boost::asio;

namespace {

// The reaper asks this many times, this far apart, before it kills the client.
constexpr int kReapAttempts = 50;
constexpr std::chrono::milliseconds kReapInterval{20};
// Once the client is collected, the reaper keeps the terminal open for at most this many more
// checks while another process (the tmux server) still holds the client's end.
constexpr int kReleaseChecks = 250;

// Reads and drops what the terminal (non-blocking, as launched) holds; true once no process
// holds the client's end any more (end of file, or the error a terminal whose other end is
// closed reports).
bool clientEndReleased(int masterFD) {
  std::array<char, 4096> buffer{};
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t count = ::read(masterFD, buffer.data(), buffer.size());
    if (count > 0) continue;
    if (count < 0 && errno == EINTR) continue;
    return !(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return false;
}

// Kills the client and collects it, asking as the reaper does; gives up after those tries (a
// client stuck in the kernel is left to the system rather than holding this thread).
void killAndCollect(ChildProcessLauncher& launcher, int pid) {
  launcher.sendSignal(pid, SIGKILL);
  for (int attempt = 0; attempt < kReapAttempts && !launcher.tryReap(pid); ++attempt) {
    std::this_thread::sleep_for(kReapInterval);
  }
}

std::int64_t clampColumns(std::int64_t columns) {
  return std::clamp(columns, LiveTerminalStream::minColumns, LiveTerminalStream::maxColumns);
}
std::int64_t clampRows(std::int64_t rows) {
  return std::clamp(rows, LiveTerminalStream::minRows, LiveTerminalStream::maxRows);
}

}  // namespace

const std::string& LiveTerminalStream::tmuxExecutablePath() {
  static const std::string path = firstExecutablePath(tmuxSearchPaths);
  return path;
}

bool LiveTerminalStream::isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && ::access(path.c_str(), X_OK) == 0;
}

std::string LiveTerminalStream::firstExecutablePath(std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (isExecutableFile(std::string(path))) return std::string(path);
  }
  return paths.empty() ? std::string() : std::string(paths.front());
}

LiveTerminalStream::LiveTerminalStream(asio::any_io_executor executor, std::string name,
                                       std::int64_t columns, std::int64_t rows,
                                       std::shared_ptr<ChildProcessLauncher> launcher,
                                       std::shared_ptr<TimeSource> time, std::string tmuxPath)
    : tmuxSessionName(std::move(name)),
      strand_(asio::make_strand(executor)),
      launcher_(std::move(launcher)),
      time_(std::move(time)),
      tmuxPath_(std::move(tmuxPath)),
      columns_(clampColumns(columns)),
      rows_(clampRows(rows)),
      master_(strand_),
      exitWatch_(strand_) {}

LiveTerminalStream::~LiveTerminalStream() {
  // Only a stream whose executor stopped before it finished still has a client here.
  if (childPID_ > 0) killAndCollect(*launcher_, childPID_);
}

template <class Work>
void LiveTerminalStream::post(Work work) {
  waitingOnStrand_.fetch_add(1);
  asio::post(strand_, [weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) {
      work(*self);
      self->waitingOnStrand_.fetch_sub(1);
    }
  });
}

void LiveTerminalStream::start(const std::string& tmuxSocketName,
                               const std::optional<std::string>& workingDirectory) {
  if (!isExecutableFile(tmuxPath_)) {
    throw LiveTerminalStreamError("LiveTerminalStream", 1, "tmux not found at " + tmuxPath_);
  }
  std::error_code ignored;
  const std::string folder = workingDirectory && !workingDirectory->empty() &&
                                     std::filesystem::exists(*workingDirectory, ignored)
                                 ? *workingDirectory
                                 : userHomeFolder();
  ChildProcessLaunch launch{
      .executable = tmuxPath_,
      // The name and the folder reach tmux as formats: passed literally.
      .arguments = {tmuxPath_, "-u", "-f", "/dev/null", "-L", tmuxSocketName, "new-session", "-A",
                    "-s", tmuxFormatLiteral(tmuxSessionName), "-c", tmuxFormatLiteral(folder)},
      .environment = isolatedTmuxEnvironment(currentProcessEnvironment()),
      .workingDirectory = folder,
  };
  auto launched = launcher_->launchOnPseudoTerminal(launch, static_cast<std::uint16_t>(columns()),
                                                    static_cast<std::uint16_t>(rows()));
  if (const auto* failure = std::get_if<ChildLaunchFailure>(&launched)) {
    const std::string number = std::to_string(failure->errorNumber);
    if (failure->step == ChildLaunchFailure::Step::openPseudoTerminal) {
      throw LiveTerminalStreamError("POSIX", failure->errorNumber,
                                    "openpty failed (errno " + number + ")");
    }
    throw LiveTerminalStreamError("POSIX", failure->errorNumber,
                                  "posix_spawn tmux failed (" + number + ")");
  }
  // The client is handed to the strand, which installs it unless the stream was closed
  // meanwhile; work posted before that finds nothing started and does nothing. A client that
  // never reaches the strand is killed and collected.
  struct LaunchedClient {
    LaunchedClient(std::shared_ptr<ChildProcessLauncher> l, PseudoTerminalChild c)
        : launcher(std::move(l)), child(c) {}
    LaunchedClient(const LaunchedClient&) = delete;
    LaunchedClient& operator=(const LaunchedClient&) = delete;
    std::shared_ptr<ChildProcessLauncher> launcher;
    PseudoTerminalChild child;
    bool taken = false;
    ~LaunchedClient() {
      if (taken) return;
      ::close(child.masterFD);
      ::close(child.exitFD);
      killAndCollect(*launcher, child.pid);
    }
  };
  auto client =
      std::make_shared<LaunchedClient>(launcher_, std::get<PseudoTerminalChild>(launched));
  post([client](LiveTerminalStream& self) {
    client->taken = true;
    if (self.ended_) {
      // Closed before it started: the client is killed, its terminal kept until released.
      ::close(client->child.exitFD);
      self.launcher_->sendSignal(client->child.pid, SIGKILL);
      reap(self.launcher_, client->child.pid, client->child.masterFD,
           self.strand_.get_inner_executor(), self.time_);
      return;
    }
    self.master_.assign(client->child.masterFD);
    // Writes at once never wait on a full terminal: what it does not take goes to the strand.
    boost::system::error_code blocking;
    self.master_.non_blocking(true, blocking);
    if (!blocking) {
      std::lock_guard guard(self.writeLock_);
      self.writeFD_ = client->child.masterFD;
    }
    self.exitWatch_.assign(client->child.exitFD);
    self.childPID_ = client->child.pid;
    self.readNext();
    self.exitWatch_.async_wait(
        asio::posix::descriptor_base::wait_read,
        [weak = self.weak_from_this()](const boost::system::error_code& error) {
          auto stream = weak.lock();
          if (!stream || error == asio::error::operation_aborted || stream->ended_) return;
          stream->clientExited();
        });
  });
}

void LiveTerminalStream::readNext() {
  reading_ = true;
  if (outputGate && !outputGate([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resumeReading();
      })) {
    paused_ = true;
    return;
  }
  // At most what completes the chunk being gathered: each look at the gate lets at most one
  // chunk out, so output read after the path found room overshoots its bound by one message.
  const std::size_t room = maxChunkBytes - std::min(pending_.size(), maxChunkBytes - 1);
  master_.async_read_some(
      asio::buffer(readBuffer_.data(), std::min(room, readBuffer_.size())),
      [weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        // Bytes this read took are handed on before anything else, whatever came after it.
        if (!error) {
          self->appendPending(self->readBuffer_.data(), count);
          if (!self->drainLimitPassed_) return self->readNext();
        }
        // End of file, a read error, or the drain limit after the client's exit: stop
        // reading; the stream ends now if the client has exited, else when it exits or is
        // closed.
        self->reading_ = false;
        if (self->clientExited_) self->finish("tmux client exited");
      });
}

void LiveTerminalStream::clientExited() {
  clientExited_ = true;
  if (!reading_) return finish("tmux client exited");
  exitDrainTimer_ = time_->startTimer(strand_, kExitDrainLimit, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->drainLimitPassed_ = true;
    // Paused by the output gate: no read is under way, and none will be.
    if (self->paused_) return self->finish("tmux client exited");
    // The read under way completes (aborted, or with bytes it already took) and ends the stream.
    boost::system::error_code ignored;
    self->master_.cancel(ignored);
  });
}

void LiveTerminalStream::resumeReading() {
  post([](LiveTerminalStream& self) {
    if (!self.paused_ || self.ended_ || !self.master_.is_open()) return;
    self.paused_ = false;
    if (self.drainLimitPassed_) return self.finish("tmux client exited");
    self.readNext();
  });
}

void LiveTerminalStream::appendPending(const std::uint8_t* bytes, std::size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  if (pending_.size() >= maxChunkBytes) {
    flush();
    return;
  }
  if (flushArmed_) return;
  flushArmed_ = true;
  flushTimer_ = time_->startTimer(strand_, coalesceInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->flush();
  });
}

void LiveTerminalStream::flush() {
  if (flushArmed_) {
    flushTimer_.reset();
    flushArmed_ = false;
  }
  if (pending_.empty()) return;
  Bytes out;
  out.swap(pending_);
  for (std::size_t offset = 0; offset < out.size(); offset += maxChunkBytes) {
    const std::size_t length = std::min(maxChunkBytes, out.size() - offset);
    if (onOutput) onOutput(ByteView(out.data() + offset, length));
  }
}

void LiveTerminalStream::finish(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  endedFlag_.store(true);
  flush();
  {
    std::lock_guard guard(writeLock_);
    writeFD_ = -1;
  }
  boost::system::error_code ignored;
  exitDrainTimer_.reset();
  exitWatch_.close(ignored);
  // The terminal stays open until the client is gone and nothing else holds its end: the tmux
  // server gets the client's terminal with its command and stops, taking every session with
  // it, when that terminal is hung up before it ran the command.
  const int masterFD = childPID_ > 0 && master_.is_open() ? master_.release() : -1;
  master_.close(ignored);
  {
    // Closing ended the write under way: what still waited is dropped.
    std::lock_guard guard(writeLock_);
    std::size_t waiting = 0;
    for (const auto& piece : writeQueue_) waiting += piece.size();
    releaseWaitingInput(waiting - frontWritten_);
    writeQueue_.clear();
    frontWritten_ = 0;
    writing_ = false;
  }
  if (childPID_ > 0) {
    reap(launcher_, childPID_, masterFD, strand_.get_inner_executor(), time_);
    childPID_ = 0;
  }
  EndCallback ended = std::move(onEnded);
  onEnded = nullptr;
  onOutput = nullptr;
  outputGate = nullptr;
  if (ended) ended(reason);
}

void LiveTerminalStream::reap(std::shared_ptr<ChildProcessLauncher> launcher, int pid, int masterFD,
                              asio::any_io_executor executor, std::shared_ptr<TimeSource> time) {
  // Asks without blocking, 20 ms apart; after 50 tries the client is killed and then collected
  // the same way. The terminal, when given, is drained at each try and closed once the client
  // is collected and its end released, or kReleaseChecks tries after the client was collected.
  // The pending wait holds the reaper; when the executor's loop ends with the wait still
  // pending, the reaper goes with it and kills and collects the client there.
  struct Reaper : std::enable_shared_from_this<Reaper> {
    Reaper(std::shared_ptr<ChildProcessLauncher> l, int p, int m, asio::any_io_executor e,
           std::shared_ptr<TimeSource> t)
        : launcher(std::move(l)), pid(p), masterFD(m), executor(std::move(e)), time(std::move(t)) {}
    ~Reaper() {
      if (!reaped) killAndCollect(*launcher, pid);
      if (masterFD >= 0) ::close(masterFD);
    }
    void attempt() {
      if (!reaped) {
        reaped = launcher->tryReap(pid);
        if (!reaped && ++attempts == kReapAttempts) launcher->sendSignal(pid, SIGKILL);
      }
      const bool released = masterFD < 0 || clientEndReleased(masterFD);
      if (reaped && (released || ++releaseChecks == kReleaseChecks)) {
        if (masterFD >= 0) ::close(std::exchange(masterFD, -1));
        return;
      }
      // The wait holds the reaper and the reaper the wait: the cycle ends when the wait fires
      // (the next one replaces it) or its loop drops it. Armed under the lock, so that a wait
      // that fires at once cannot store its successor before this one is stored.
      std::lock_guard guard(lock);
      timer = time->startTimer(executor, kReapInterval,
                               [self = shared_from_this()] { self->attempt(); });
    }
    std::shared_ptr<ChildProcessLauncher> launcher;
    int pid;
    int masterFD;
    asio::any_io_executor executor;
    std::shared_ptr<TimeSource> time;
    int attempts = 0;
    int releaseChecks = 0;
    bool reaped = false;
    std::mutex lock;
    TimeSource::TimerHandle timer;
  };
  std::make_shared<Reaper>(std::move(launcher), pid, masterFD, std::move(executor), std::move(time))
      ->attempt();
}

bool LiveTerminalStream::reserveWaitingInput(std::size_t count) {
  std::size_t waiting = waitingInputBytes_.load();
  do {
    if (count > kMaxWaitingInputBytes - std::min(waiting, kMaxWaitingInputBytes)) return false;
  } while (!waitingInputBytes_.compare_exchange_weak(waiting, waiting + count));
  return true;
}

void LiveTerminalStream::releaseWaitingInput(std::size_t count) {
  waitingInputBytes_.fetch_sub(count);
}

bool LiveTerminalStream::write(Bytes bytes) {
  if (bytes.empty()) return true;
  // Counted from here until the terminal takes the bytes or they are dropped.
  if (!reserveWaitingInput(bytes.size())) return false;
  if (waitingOnStrand_.load() == 0) {
    std::lock_guard guard(writeLock_);
    if (writeFD_ >= 0 && !writing_ && writeQueue_.empty()) {
      const auto written = writeAtOnceLocked(bytes);
      if (!written || *written == bytes.size()) {
        releaseWaitingInput(bytes.size());
        return true;
      }
      releaseWaitingInput(*written);
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*written));
    }
  }
  post([bytes = std::move(bytes)](LiveTerminalStream& self) mutable {
    if (!self.master_.is_open() || self.ended_) return self.releaseWaitingInput(bytes.size());
    bool idle = false;
    {
      std::lock_guard guard(self.writeLock_);
      self.writeQueue_.push_back(std::move(bytes));
      idle = !self.writing_;
    }
    if (idle) self.writeNext();
  });
  return true;
}

std::optional<std::size_t> LiveTerminalStream::writeAtOnceLocked(ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(writeFD_, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::nullopt;
    } else {
      break;  // full: the rest waits on the strand until the terminal takes more
    }
  }
  return written;
}

void LiveTerminalStream::writeNext() {
  asio::const_buffer rest;
  {
    std::lock_guard guard(writeLock_);
    writing_ = !writeQueue_.empty();
    if (!writing_) return;
    // Only the strand adds to or takes from the queue, so the piece stays where it is.
    rest = asio::buffer(writeQueue_.front()) + frontWritten_;
  }
  // One write at a time, each resumed from its handler: a composed write would go on using
  // the terminal's descriptor after a partial write even once the stream is gone. A full
  // terminal is waited on until it takes more; a failed write gives up the rest of that piece.
  master_.async_write_some(
      rest, [weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
        auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted || self->ended_) return;
        {
          std::lock_guard guard(self->writeLock_);
          // What the terminal took no longer waits; a failed write gives up the rest of its
          // piece, a partial one goes on with the rest.
          self->frontWritten_ += count;
          const std::size_t size = self->writeQueue_.front().size();
          self->releaseWaitingInput(error ? size - (self->frontWritten_ - count) : count);
          if (error || self->frontWritten_ >= size) {
            self->writeQueue_.pop_front();
            self->frontWritten_ = 0;
          }
        }
        self->writeNext();
      });
}

void LiveTerminalStream::resize(std::int64_t columns, std::int64_t rows) {
  post([columns, rows](LiveTerminalStream& self) {
    if (!self.master_.is_open() || self.ended_) return;
    const std::int64_t newColumns = clampColumns(columns);
    const std::int64_t newRows = clampRows(rows);
    if (newColumns == self.columns() && newRows == self.rows()) return;
    self.columns_.store(newColumns);
    self.rows_.store(newRows);
    self.launcher_->setWindowSize(self.master_.native_handle(),
                                  static_cast<std::uint16_t>(newColumns),
                                  static_cast<std::uint16_t>(newRows));
    if (self.childPID_ > 0) self.launcher_->sendSignal(self.childPID_, SIGWINCH);
  });
}

void LiveTerminalStream::requestFullRedraw() {
  post([](LiveTerminalStream& self) {
    if (self.childPID_ > 0 && !self.ended_) self.launcher_->sendSignal(self.childPID_, SIGWINCH);
  });
}

void LiveTerminalStream::close(std::string reason) {
  post([reason = std::move(reason)](LiveTerminalStream& self) {
    if (self.childPID_ > 0 && !self.ended_) self.launcher_->sendSignal(self.childPID_, SIGHUP);
    self.finish(reason);
  });
}

void LiveTerminalStream::discard() {
  post([](LiveTerminalStream& self) {
    self.ended_ = true;
    self.endedFlag_.store(true);
    self.onOutput = nullptr;
    self.onEnded = nullptr;
    self.outputGate = nullptr;
  });
}

bool LiveTerminalStream::isEnded() { return endedFlag_.load(); }

}  // namespace quillane
