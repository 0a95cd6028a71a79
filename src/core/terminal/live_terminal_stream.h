#pragma once
// One live terminal: a tmux client on a pseudo-terminal of its own, attached to (or creating) a
// named session on the isolated tmux server. It hands the client's output on in coalesced
// chunks, types the phone's keystrokes, passes window sizes on, and ends exactly once: when its
// client exits or when it is told to close. It knows nothing of sessions or the phone; its
// creator gives it an output and an end callback.
//
// Every state change happens on the stream's strand. `write`, `resize`, `requestFullRedraw` and
// `close` post to it and return at once; posted work holds the stream weakly. The stream drops
// both callbacks when it ends, so an end callback may hold the stream itself to keep it alive
// until then. A keystroke is the exception that keeps typing quick: `write` puts its bytes
// straight into the terminal, on the caller's thread and without waiting, when nothing posted
// earlier is still waiting on the strand and no earlier write is under way; everything else
// goes through the strand, in the order it was asked for. What the terminal has not taken yet
// is bounded: a write that would take it past kMaxWaitingInputBytes is refused whole.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/time/time_source.h"
#include "shared/text/bytes.h"

namespace quillane {

class ChildProcessLauncher;

// A failed start: the component ("LiveTerminalStream", or "POSIX" for system calls), a code
// and the sentence shown to the owner.
class LiveTerminalStreamError : public std::runtime_error {
 public:
  LiveTerminalStreamError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

class LiveTerminalStream : public std::enable_shared_from_this<LiveTerminalStream> {
 public:
  using OutputCallback = std::function<void(ByteView)>;
  using EndCallback = std::function<void(const std::string& reason)>;
  // Asked before each read of the terminal: true lets the read go on; false pauses reading
  // until the gate calls `resume` (once, from any thread). While reading pauses, the client's
  // writes wait on the full terminal, so its output is held back, never dropped.
  using OutputGate = std::function<bool(std::function<void()> resume)>;

  // Longest time output waits before it is handed on.
  static constexpr std::chrono::milliseconds coalesceInterval{8};
  // Largest chunk handed on, and the amount at which pending output goes out at once. Each
  // chunk becomes one message on the link (about 1.8 times its size once sealed and encoded),
  // and a reply that goes ahead of queued output still waits for the message being written: at
  // 8 KiB that is an eighth of a second on a link of 1 Mbit/s, where chunks of 24 KiB made it a
  // third of a second, on each leg of the relay path.
  static constexpr std::size_t maxChunkBytes = 8192;
  // One read of the terminal takes at most this much (and never more than completes the chunk
  // being gathered).
  static constexpr std::size_t readBlockBytes = 65536;
  // Keystrokes accepted but not yet taken by the terminal, at most: far beyond any typist or
  // paste, and no more than a program that reads nothing can make the daemon hold.
  static constexpr std::size_t kMaxWaitingInputBytes = 512 * 1024;
  // After the tmux client exits, how long its terminal may take to reach its end of file.
  static constexpr std::chrono::milliseconds kExitDrainLimit{500};
  // Where tmux is looked for, in this order.
  static constexpr std::array<std::string_view, 3> tmuxSearchPaths{
      "/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"};
  static constexpr std::int64_t minColumns = 20, maxColumns = 500;
  static constexpr std::int64_t minRows = 5, maxRows = 300;

  // The tmux program of the whole daemon: the first search path that is an executable file,
  // decided once per process on first use; the first search path when none is.
  static const std::string& tmuxExecutablePath();
  // Whether `path` is a regular file this process may execute.
  static bool isExecutableFile(const std::string& path);
  // The first of `paths` that is an executable file, else the first path.
  static std::string firstExecutablePath(std::span<const std::string_view> paths);

  // Clamps the size; starts nothing. `tmuxPath` is checked again at every start.
  LiveTerminalStream(boost::asio::any_io_executor executor, std::string tmuxSessionName,
                     std::int64_t columns, std::int64_t rows,
                     std::shared_ptr<ChildProcessLauncher> launcher,
                     std::shared_ptr<TimeSource> time, std::string tmuxPath = tmuxExecutablePath());
  // Kills a client that is still running and closes the terminal.
  ~LiveTerminalStream();
  LiveTerminalStream(const LiveTerminalStream&) = delete;
  LiveTerminalStream& operator=(const LiveTerminalStream&) = delete;

  // Starts the tmux client on the caller's thread: "new-session -A -s NAME -c FOLDER" on the
  // socket, in `workingDirectory` when it exists, else the home folder. Throws
  // LiveTerminalStreamError. Call once, after setting the callbacks; the client is taken over
  // on the strand, so work posted before `start` returns does nothing.
  void start(const std::string& tmuxSocketName, const std::optional<std::string>& workingDirectory);

  // Types `bytes` into the terminal. False, and nothing of them typed, when they would take
  // what waits for the terminal past kMaxWaitingInputBytes; true otherwise (also when they
  // are dropped because the stream has not started or has ended).
  bool write(Bytes bytes);
  void resize(std::int64_t columns, std::int64_t rows);
  void requestFullRedraw();
  void close(std::string reason);
  // For a stream whose start failed: drops both callbacks on the strand without calling them,
  // which ends the hold an end callback may have on the stream.
  void discard();
  // Whether the stream has ended.
  bool isEnded();

  const std::string tmuxSessionName;
  // Safe to read from any thread.
  std::int64_t columns() const { return columns_.load(); }
  std::int64_t rows() const { return rows_.load(); }

  // Set by the creator before `start`; afterwards used only on the strand.
  OutputCallback onOutput;
  EndCallback onEnded;
  // None: reading never pauses.
  OutputGate outputGate;

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Runs `work` on the strand with the stream, if it still exists then. Counted as waiting on
  // the strand until it has run.
  template <class Work>
  void post(Work work);

  void readNext();
  // The client has exited: the read loop takes what the terminal still holds and ends the
  // stream at its end of file (or after kExitDrainLimit, for a terminal another process keeps
  // open).
  void clientExited();
  void resumeReading();
  void appendPending(const std::uint8_t* bytes, std::size_t count);
  void flush();
  void finish(const std::string& reason);
  void writeNext();
  // Writes as much of `bytes` as the terminal takes at once, under the write lock, on an open
  // terminal with no write under way; returns how much that was, or nullopt when the write
  // failed (the piece is given up, as a failed write on the strand gives it up).
  std::optional<std::size_t> writeAtOnceLocked(ByteView bytes);
  // Counts `count` more bytes as waiting for the terminal; false when the bound does not allow
  // them.
  bool reserveWaitingInput(std::size_t count);
  void releaseWaitingInput(std::size_t count);
  // Collects the client, and closes `masterFD` (-1: none) once nothing holds the client's end.
  static void reap(std::shared_ptr<ChildProcessLauncher> launcher, int pid, int masterFD,
                   boost::asio::any_io_executor executor, std::shared_ptr<TimeSource> time);

  Strand strand_;
  std::shared_ptr<ChildProcessLauncher> launcher_;
  const std::shared_ptr<TimeSource> time_;
  const std::string tmuxPath_;
  std::atomic<std::int64_t> columns_;
  std::atomic<std::int64_t> rows_;

  boost::asio::posix::stream_descriptor master_;
  boost::asio::posix::stream_descriptor exitWatch_;
  TimeSource::TimerHandle flushTimer_;
  TimeSource::TimerHandle exitDrainTimer_;
  int childPID_ = 0;
  bool reading_ = false;
  bool clientExited_ = false;
  // The drain limit after the client's exit has passed: the read under way is the last.
  bool drainLimitPassed_ = false;
  // Reading waits for the output gate to resume it.
  bool paused_ = false;
  bool flushArmed_ = false;
  bool ended_ = false;
  std::atomic<bool> endedFlag_{false};
  Bytes pending_;
  std::array<std::uint8_t, readBlockBytes> readBuffer_{};
  // Work posted to the strand and not yet run.
  std::atomic<int> waitingOnStrand_{0};
  // Bytes accepted by `write` and not yet taken by the terminal (nor dropped).
  std::atomic<std::size_t> waitingInputBytes_{0};
  // Guards the three below, which the strand changes and `write` reads from any thread. Held
  // while writing at once, so the terminal is never closed under such a write.
  std::mutex writeLock_;
  // The terminal while it can be written to at once; -1 before the client is taken over and
  // after the stream ends.
  int writeFD_ = -1;
  std::deque<Bytes> writeQueue_;
  bool writing_ = false;
  // How much of the queue's first piece the terminal has taken (strand only).
  std::size_t frontWritten_ = 0;
};

}  // namespace quillane
