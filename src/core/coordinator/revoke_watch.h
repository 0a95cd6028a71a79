#pragma once
// Ends what a revoked phone holds in the running daemon at once, whether or not the phone is
// sending: the owner's `revoke` runs in a process of its own and only rewrites the
// paired-device file, so the watch follows that file's folder and, after each change of the
// file, checks every phone that holds a session against the registry. For each phone that is
// no longer paired and active it first has what the phone holds told that it ended (its queued
// work, its live streams: the sessions still live, so that the last frame of each can be
// sealed; see DeviceRevocation), then, a short grace later, ends the sessions it held then,
// never one it opened since. Which phones are gone is PairingStanding's rule, the one the
// envelope path asks too: a phone the file no longer holds ends the same way, so a registry
// moved aside ends every phone's sessions, once it has stayed missing for
// kMissingFileSettleSeconds (and a file written again meanwhile ends nobody). The folder is
// followed by its path (replaced by a copy, or made anew, while serving); when it cannot be
// watched the registry is read every kPollSeconds instead.
//
// While the registry cannot be read (or is missing for a moment), every phone's envelopes are
// refused, acknowledgements of live video included; a trouble is said once, and so is the
// registry reading again; the streams of the phones still paired then go on as though those had
// come, so that such a spell stalls them no longer than it lasts.
//
//   auto watch = RevokeWatch::start(time, mainQueue.get_executor(), standing,
//       makeFileChangeSource(mainQueue.get_executor()),
//       {.phonesHoldingSessions = [sessions] { return sessions->deviceIdsWithSessions(); },
//        .closeStreams = [&](const std::string& id) { revocation.beginEndingPhone(id); },
//        .endSessions = [&](const std::string& id) { revocation.finishEndingPhone(id); }});
//   ...
//   watch->stop();   // nothing more is checked or ended
//
// Everything the watch does runs on the executor it is given, the change source's included, so
// checks and endings come one after another; the hooks may take a while (closing a stream may
// wait for its device). `stop` may be called from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/device_revocation.h"
#include "core/security/pairing_standing.h"
#include "core/time/time_source.h"

namespace quillane {

class FileChangeSource;

class RevokeWatch : public std::enable_shared_from_this<RevokeWatch> {
 public:
  // From telling a revoked phone's streams that they ended to ending its sessions.
  static constexpr double kEndFramesGraceSeconds = DeviceRevocation::kEndFramesGraceSeconds;
  // How often the registry is read when its folder cannot be watched.
  static constexpr double kPollSeconds = 0.5;
  // How long a registry file found missing is looked for again before the phones it held end.
  static constexpr double kMissingFileSettleSeconds = PairingStanding::kMissingFileSettleSeconds;

  struct Hooks {
    // The device ids of the phones holding a session, expired ones included.
    std::function<std::vector<std::string>()> phonesHoldingSessions;
    // Tells the phone's queued work and live streams that they ended and drops its unfinished
    // transfers; its sessions stay.
    std::function<void(const std::string& deviceId)> closeStreams;
    // Ends the sessions the phone held when `closeStreams` was called for it.
    std::function<void(const std::string& deviceId)> endSessions;
    // Lets the phone's live streams go on as though it had acknowledged everything sent to it:
    // what it sent while the registry could not be read was refused. May be empty.
    std::function<void(const std::string& deviceId)> resumeStreams;
    // Told once why the folder is polled instead of watched, once of each trouble reading the
    // registry and once when it reads again; may be empty.
    std::function<void(const std::string& line)> log;
  };

  // Watches the folder of the standing's registry file through `changes`, which reports on
  // `executor` (polls when it is null or cannot start); a registry without a file has nothing
  // to watch, and the watch then does nothing.
  static std::shared_ptr<RevokeWatch> start(std::shared_ptr<TimeSource> time,
                                            boost::asio::any_io_executor executor,
                                            std::shared_ptr<PairingStanding> standing,
                                            std::shared_ptr<FileChangeSource> changes, Hooks hooks);
  RevokeWatch(const RevokeWatch&) = delete;
  RevokeWatch& operator=(const RevokeWatch&) = delete;
  ~RevokeWatch();

  // Nothing more is checked, closed or ended; a grace under way is dropped.
  void stop();

 private:
  RevokeWatch(std::shared_ptr<TimeSource> time, boost::asio::any_io_executor executor,
              std::shared_ptr<PairingStanding> standing, std::shared_ptr<FileChangeSource> changes,
              Hooks hooks);

  void begin();
  // The folder cannot be watched (any more): says why, then polls.
  void pollInstead(const std::string& why);
  void armPoll();
  // Checks the phones holding sessions against the registry and begins ending those no longer
  // active.
  void check();
  // The phones' requests refused so far because the registry could not tell who is paired
  // (its file damaged, unreadable or missing for a moment).
  std::uint64_t refusalsSoFar() const;
  // The phone's grace has passed: its sessions end. (A copy: the grace it came from goes.)
  void endSessions(std::string deviceId);

  const std::shared_ptr<TimeSource> time_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<PairingStanding> standing_;
  const std::shared_ptr<PairedDeviceRegistry> registry_;
  const std::shared_ptr<FileChangeSource> changes_;
  const Hooks hooks_;

  // Touched on the executor only.
  bool stopped_ = false;
  // The phones whose streams were told, each with the grace after which its sessions end.
  std::map<std::string, TimeSource::TimerHandle> pending_;
  TimeSource::TimerHandle poll_;
  // The look again once a missing registry file counts.
  TimeSource::TimerHandle settle_;
  // What the registry's last failed read said; empty once it reads again.
  std::string unreadable_;
  // refusalsSoFar() as the last check saw it.
  std::uint64_t seenRefusals_ = 0;
};

}  // namespace quillane
