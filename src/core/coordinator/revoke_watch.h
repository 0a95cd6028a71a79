#pragma once
// Ends what a revoked phone holds in the running daemon at once, whether or not the phone is
// sending: the owner's `revoke` runs in a process of its own and only rewrites the
// paired-device file, so the watch follows that file's folder and, after each change of the
// file, checks every phone that holds a session against the registry. For each phone that is
// no longer paired and active it first has what the phone holds told that it ended (its queued
// work, its live streams: the sessions still live, so that the last frame of each can be
// sealed; see DeviceRevocation), then, a short grace later, ends the sessions it held then,
// never one it opened since. A phone the file no longer holds ends the same way, so a registry
// moved aside ends every phone's sessions, once it has stayed missing for
// kMissingFileSettleSeconds. The folder is followed by its path (replaced by a copy, or made
// anew, while serving); when it cannot be watched the registry is read every kPollSeconds
// instead.
//
// While the registry cannot be read, every phone's envelopes are refused, acknowledgements of
// live video included; once it reads again, the streams of the phones still paired go on as
// though those had come, so that a spell of damage stalls them no longer than it lasts.
//
//   auto watch = RevokeWatch::start(time, mainQueue.get_executor(), registry,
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

#include "core/time/time_source.h"

namespace quillane {

class FileChangeSource;
class PairedDeviceRegistry;

class RevokeWatch : public std::enable_shared_from_this<RevokeWatch> {
 public:
  // From telling a revoked phone's streams that they ended to ending its sessions: the time
  // those last frames have to be sealed and handed to a link.
  static constexpr double kEndFramesGraceSeconds = 0.4;
  // How often the registry is read when its folder cannot be watched.
  static constexpr double kPollSeconds = 0.5;
  // How long a registry file found missing is looked for again before the phones it held end:
  // a folder restored by two renames is without one for a moment.
  static constexpr double kMissingFileSettleSeconds = 0.25;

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
    // Told once why the folder is polled instead of watched, and once of each trouble reading
    // the registry; may be empty.
    std::function<void(const std::string& line)> log;
  };

  // Watches the folder of the registry's file through `changes`, which reports on `executor`
  // (polls when it is null or cannot start); a registry without a file has nothing to watch,
  // and the watch then does nothing.
  static std::shared_ptr<RevokeWatch> start(std::shared_ptr<TimeSource> time,
                                            boost::asio::any_io_executor executor,
                                            std::shared_ptr<PairedDeviceRegistry> registry,
                                            std::shared_ptr<FileChangeSource> changes, Hooks hooks);
  RevokeWatch(const RevokeWatch&) = delete;
  RevokeWatch& operator=(const RevokeWatch&) = delete;
  ~RevokeWatch();

  // Nothing more is checked, closed or ended; a grace under way is dropped.
  void stop();

 private:
  RevokeWatch(std::shared_ptr<TimeSource> time, boost::asio::any_io_executor executor,
              std::shared_ptr<PairedDeviceRegistry> registry,
              std::shared_ptr<FileChangeSource> changes, Hooks hooks);

  void begin();
  // The folder cannot be watched (any more): says why, then polls.
  void pollInstead(const std::string& why);
  void armPoll();
  // Checks the phones holding sessions against the registry and begins ending those no longer
  // active.
  void check();
  // The phone's grace has passed: its sessions end. (A copy: the grace it came from goes.)
  void endSessions(std::string deviceId);

  const std::shared_ptr<TimeSource> time_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<PairedDeviceRegistry> registry_;
  const std::shared_ptr<FileChangeSource> changes_;
  const Hooks hooks_;

  // Touched on the executor only.
  bool stopped_ = false;
  // The phones whose streams were told, each with the grace after which its sessions end.
  std::map<std::string, TimeSource::TimerHandle> pending_;
  TimeSource::TimerHandle poll_;
  // The wait before a missing registry file counts, and whether it is over.
  TimeSource::TimerHandle settle_;
  bool settled_ = false;
  // What the registry's last failed read said; empty once it reads again.
  std::string unreadable_;
  // The registry's count of refusals for its file's trouble, as the last check saw it.
  std::uint64_t seenRefusals_ = 0;
};

}  // namespace quillane
