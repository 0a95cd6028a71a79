#pragma once
// Watches one link for its owner: the deadline by which it must prove itself alive, and, when
// asked for, a heartbeat ping at a fixed interval with a watchdog on its pong. When the link
// misses one of them the watch reports the lapse once and stops; the owner tears the link down
// (and, if it keeps a link up, schedules the next attempt with `ReconnectBackoff`).
//
// The pong is judged fairly on a slow link: its time-out runs from when the ping was written
// (a ping waits behind the message being written, and the data queued before it needs
// `drainSeconds` to leave), and a link that made progress within the time-out (a write
// completed, bytes came) is not given up for a late pong. A link that really stopped lapses
// at most the time-out plus the queued data's drain time after the ping was asked for. While
// a pong is awaited no further ping is sent.
//
// Everything the watch does runs on the executor it is given, the one that runs the link's own
// work, so a link's socket, timers and lapses are handled one after another. Its methods may be
// called from any thread: they are carried over to that executor.
//
//   auto watch = LinkWatch::start(time, io.get_executor(),
//       {.aliveDeadlineSeconds = 10, .heartbeat = LinkWatch::Heartbeat{12, 6}},
//       {.ping = [link](auto done) { link->ping(std::move(done)); },
//        .lapsed = [](LinkWatch::Lapse lapse, const std::string& detail) { ... }});
//   watch->alive();          // the link opened or a message came
//   watch->pongReceived();   // the pong of the last ping
//   watch->stop();           // the link went: nothing more is reported
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/time/time_source.h"

namespace quillane {

class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
 public:
  struct Heartbeat {
    double intervalSeconds = 12;
    // How long a ping may wait for its pong.
    double timeoutSeconds = 6;
  };
  struct Settings {
    // From `start` until `alive`.
    double aliveDeadlineSeconds = 10;
    // None: the link is not pinged.
    std::optional<Heartbeat> heartbeat;
  };
  enum class Lapse {
    aliveDeadlinePassed,  // not alive within the deadline
    pongMissing,          // a ping went unanswered past its time-out
    pingFailed,           // the ping could not be sent; the detail says why
  };
  using PingDone = std::function<void(std::optional<std::string> error)>;
  struct Hooks {
    // Sends one ping on the link; `done` reports its write (with the error when it could not be
    // sent). Needed when the settings have a heartbeat.
    std::function<void(PingDone done)> ping;
    // When the link last made progress; none: only the pong counts.
    std::function<TimeSource::SteadyTime()> lastProgress;
    // How long the data queued on the link now takes to leave at its rate; none: no time.
    std::function<double()> drainSeconds;
    // The link missed its deadline, its pong or its ping; called once, on the executor.
    std::function<void(Lapse lapse, const std::string& detail)> lapsed;
  };

  // Arms the deadline and, with a heartbeat, the first ping one interval from now.
  static std::shared_ptr<LinkWatch> start(std::shared_ptr<TimeSource> time,
                                          boost::asio::any_io_executor executor, Settings settings,
                                          Hooks hooks);
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // The link proved alive: the deadline is off. Called again (on every message), it returns at
  // once.
  void alive();
  // The pong came: the ping's watchdog is off.
  void pongReceived();
  // Nothing more is armed or reported.
  void stop();

 private:
  LinkWatch(std::shared_ptr<TimeSource> time, boost::asio::any_io_executor executor,
            Settings settings, Hooks hooks);

  // Runs `job` on the executor while the watch exists (at once when already there).
  template <class Job>
  void onExecutor(Job job);
  void armPing();
  void sendPing();
  // The pong's watchdog fired: lapses unless the ping was written or the link progressed
  // within the time-out, else waits again for the rest of it.
  void pongOverdue();
  void lapse(Lapse lapse, const std::string& detail);
  // Stopped, every timer cancelled.
  void halt();

  const std::shared_ptr<TimeSource> time_;
  const boost::asio::any_io_executor executor_;
  const Settings settings_;
  const Hooks hooks_;

  // Set by the first `alive`.
  std::atomic<bool> aliveSeen_{false};
  // Touched on the executor only.
  bool stopped_ = false;
  TimeSource::TimerHandle deadline_;
  TimeSource::TimerHandle nextPing_;
  TimeSource::TimerHandle pongWatchdog_;
  // The ping awaiting its pong (counted, so that the write report of an earlier one is not
  // taken for it), and when it was written.
  std::uint64_t pingSerial_ = 0;
  std::optional<TimeSource::SteadyTime> pingWrittenAt_;
};

}  // namespace quillane
