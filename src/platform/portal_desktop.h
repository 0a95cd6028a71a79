#pragma once
// The desktop through the desktop portal on the session bus (KDE Plasma, and any desktop whose
// portal offers org.freedesktop.portal.RemoteDesktop and ScreenCast): one remote desktop session
// with a monitor cast (pointer drawn in) into a PipeWire stream read through the fd the portal
// hands out, and input through the same session. The first start asks the owner in a dialog on
// the computer's screen; the portal's restore token is kept in a private file of the
// configuration folder and passed on every later start, so the owner is asked once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.h"
#include "platform/keyboard_warm_up.h"
#include "platform/pipewire_frame_stream.h"
#include "platform/retry_pause.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "platform/screen_sharing_session.h"

namespace quillane {

class SessionBus;

// One started portal session. Closes (Session.Close, then the bus connection) when destroyed.
// Every member may be called from any thread; the bus calls are serialised.
class PortalSharingSession {
 public:
  // Runs the portal's dialog steps on the bus at `busAddress` (the user's session bus when
  // empty): CreateSession, SelectDevices, SelectSources, Start, OpenPipeWireRemote. The token
  // in `tokenFile` (when there) is passed on, the one Start returns is written there. Reads no
  // frame. None, with the reason in `why`, when a step fails or the owner said no.
  static std::unique_ptr<PortalSharingSession> start(const std::string& busAddress,
                                                     const std::filesystem::path& tokenFile,
                                                     std::string& why);
  // Whether `why` of a failed `start` is the owner's refusal (a refused or closed dialog): the
  // words saying that the permission was not granted and what to do.
  static bool refusedByOwner(const std::string& why);
  ~PortalSharingSession();
  PortalSharingSession(const PortalSharingSession&) = delete;
  PortalSharingSession& operator=(const PortalSharingSession&) = delete;

  // The stream's PipeWire node and the monitor it shows (its size from the portal, else from
  // the first frame).
  std::uint32_t node() const { return node_; }
  const ScreenMonitor& monitor() const { return monitor_; }
  // Takes the connection to PipeWire the portal handed out (-1 once taken).
  int takePipeWireFd();
  // Reads the stream through the portal's PipeWire fd; waits (bounded) for its first frame only
  // when the portal gave no size, false, with the reason in `why`, when none comes.
  bool readFrames(std::string& why);

  bool broken() const;
  // Waits for the stream's first frame while it may still come (kFirstFrameLimit).
  bool grab(const ScreenRect& area, const ScreenCapturer::ImageUse& use) const;
  // The frames kept so far (its one stream covers the whole screen, so any area's).
  std::uint64_t framesOver(const ScreenRect& area) const;

  // Input, each call answered by the portal before it returns; false when it refused.
  bool movePointer(std::int32_t x, std::int32_t y);
  bool pressButton(std::int32_t evdevButton, bool down);
  bool scrollPixels(double down, double right);
  bool pressKeycode(std::uint16_t evdevCode, bool down);
  bool pressKeysym(std::uint32_t keysym, bool down);

  // How long each dialog step may take: the first start waits for the owner's answer.
  static constexpr std::chrono::seconds kAnswerLimit{120};
  static constexpr std::chrono::milliseconds kFirstFrameLimit{10000};

 private:
  PortalSharingSession() = default;
  bool notify(const char* member, const char* types, ...);
  bool closedByPortal() const;
  void warmUp();

  mutable std::mutex lock_;  // serialises the bus
  std::unique_ptr<SessionBus> bus_;
  std::string sessionPath_;
  std::uint32_t node_ = 0;
  double verticalScroll_ = 1;  // -1 where the portal's backend scrolls up for a positive distance
  ScreenMonitor monitor_;
  int pipeWireFd_ = -1;
  std::unique_ptr<PipeWireFrameStream> frames_;
  // When the stream was opened.
  std::chrono::steady_clock::time_point framesFrom_;
  bool closed_ = false;         // the portal said Closed
  std::shared_ptr<void> keep_;  // what the bus's signal handlers write to
  KeyboardWarmUp warmUp_;
};

class PortalDesktop {
 public:
  struct Options {
    // The session bus; the user's when empty.
    std::string busAddress;
    // Where the portal's restore token is kept (0600).
    std::filesystem::path tokenFile;
    // Where the owner's refusal is kept while the last answer to the dialog was no, so that
    // every process of the companion (the owner's `status` and `request-permissions` words
    // beside the daemon) tells the same; in this process's memory only when empty.
    std::filesystem::path refusalFile;
    // Times each session's close after its last user; none closes at once.
    DelayedCall delay;
  };

  static constexpr std::chrono::seconds kUseGrace{5};
  // After a failed open (a refused dialog included), uses within this time fail the same way
  // without asking again.
  static constexpr std::chrono::seconds kRetryPause{2};

  static std::shared_ptr<PortalDesktop> make(Options options);

  // Whether the portal offers remote desktop and screen cast. Opens no session.
  bool servicesAnswer();
  // The monitor of the session's stream. The portal tells it only in a session: without one
  // running, the last session's, else a session is opened for it (the first time, the owner's
  // dialog); empty when it cannot be opened.
  std::vector<ScreenMonitor> monitors();
  std::shared_ptr<PortalSharingSession> use(std::chrono::milliseconds grace, std::string& why);
  std::shared_ptr<PortalSharingSession> running();

  // While the owner's last answer to the dialog was no (a refused or closed dialog): the words
  // saying that the permission was not granted and what to do. Cleared when a session starts.
  // Asks nothing.
  std::optional<std::string> refusal();
  // Asks the owner, unless a session runs: a session is started (the dialog, or none when the
  // kept token restores the owner's choice) and closed at once, which leaves the answer above
  // and, on a yes, the token kept. Returns at once; one ask at a time, and asking while one is
  // under way joins it. Its thread holds only what it shares with this desktop, so nothing
  // waits for the owner when the desktop goes.
  void ask();
  // Waits for the ask under way, if any: each of its dialog steps waits at most
  // PortalSharingSession::kAnswerLimit.
  void awaitAnswer();

 private:
  struct OwnerAnswer;

  explicit PortalDesktop(Options options);
  std::unique_ptr<PortalSharingSession> openSession(std::string& why);

  const Options options_;
  const std::shared_ptr<OwnerAnswer> answer_;
  std::shared_ptr<ScreenSharingSession<PortalSharingSession>> sessions_;
  RetryPause retryPause_{kRetryPause};
  std::mutex monitorLock_;
  std::optional<ScreenMonitor> lastMonitor_;
};

// Whether the portal on the bus at `busAddress` (the user's when empty) offers both
// org.freedesktop.portal.RemoteDesktop and org.freedesktop.portal.ScreenCast.
bool desktopPortalOffered(const std::string& busAddress = {});

std::unique_ptr<ScreenCapturer> makePortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop);
std::unique_ptr<ScreenChangeMonitor> makePortalScreenChangeMonitor(
    std::shared_ptr<PortalDesktop> desktop);
std::unique_ptr<InputInjector> makePortalInputInjector(std::shared_ptr<PortalDesktop> desktop);

}  // namespace quillane
