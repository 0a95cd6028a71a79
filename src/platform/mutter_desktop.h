#pragma once
// GNOME's Wayland desktop through the compositor's own session-bus services: the monitors from
// org.gnome.Mutter.DisplayConfig, and one screen-sharing session at a time made of a
// org.gnome.Mutter.RemoteDesktop session with a linked org.gnome.Mutter.ScreenCast session that
// records every monitor (pointer drawn in) into a PipeWire stream. Capture reads the last frame
// of each stream; input goes through the remote desktop session in the streams' coordinates.
// The screen capturer, change monitor and input injector of this desktop all hold one
// MutterDesktop and use its session; none owns it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/device_warm_up.h"
#include "platform/input_injector.h"
#include "platform/pipewire_frame_stream.h"
#include "platform/remote_desktop_session.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "platform/screen_sharing_session.h"
#include "platform/session_desktop.h"
#include "platform/wayland_seat_watch.h"

namespace quillane {

class SessionBus;

// One running remote desktop + screen cast pair. Closes (Stop, then the bus connection, which
// makes the compositor drop whatever is left) when destroyed. Every member may be called from
// any thread; the bus calls are serialised.
class MutterSharingSession final : public RemoteDesktopSession {
 public:
  struct Stream {
    ScreenMonitor monitor;
    std::string objectPath;
    std::unique_ptr<PipeWireFrameStream> frames;
  };

  // Opens a session on the bus at `busAddress` (the user's session bus when empty) recording
  // `monitors`, each stream read from `pipeWire`; waits (bounded) for each stream's first
  // frame. None, with the reason in `why`, when a step fails.
  static std::unique_ptr<MutterSharingSession> open(const std::string& busAddress,
                                                    const PipeWireFrameStream::Remote& pipeWire,
                                                    const std::vector<ScreenMonitor>& monitors,
                                                    std::string& why);
  // Where the compositor's keymap is read from (see waylandLayoutKeysyms).
  void setWaylandDisplay(std::string display) { waylandDisplay_ = std::move(display); }
  // Whether `pressKeysym` types `keysym`: whether the compositor's layout has it (true when
  // its keymap cannot be read). Warms the keyboard up first: the compositor hands out the
  // keymap of the session's keyboard only once that keyboard has sent a key.
  bool layoutTypes(std::uint32_t keysym);

  // Crops `area` from the last frame of the stream of the monitor holding it.
  bool grab(const ScreenRect& area, const ScreenCapturer::ImageUse& use) const;
  // The frames kept so far by the streams of monitors that overlap `area`, summed.
  std::uint64_t framesOver(const ScreenRect& area) const;

  // Input, each call answered by the compositor before it returns; false when it refused. The
  // compositor takes a pointer move in on its own time and sets the window under the pointer
  // only when it next draws the screen: a button or a wheel step after a move waits (at most
  // kPointerSettle) for the stream's next frame, which shows the pointer at its new place, so
  // that it goes to that window rather than to none. The session's first pointer event and
  // first key are preceded by a warm-up (see warmUpPointer, warmUpKeyboard). Keys go through
  // pressKeycode and pressKeysym, their presses spaced (see paceKeyPress).
  bool movePointer(std::int32_t x, std::int32_t y);
  bool pressButton(std::int32_t evdevButton, bool down);
  bool scrollClicks(std::int32_t horizontal, std::int32_t vertical);

  // How long `open` waits for the compositor to name each stream and for its first frame (a
  // loaded software-rendered compositor and a session manager just started take seconds).
  static constexpr std::chrono::milliseconds kFirstFrameLimit{10000};
  // How long a button or wheel step waits for the frame that shows the pointer's last move.
  static constexpr std::chrono::milliseconds kPointerSettle{1000};
  // The shortest time from one key press to the next (see paceKeyPress): about 275 characters
  // a second of plain text.
  static constexpr std::chrono::milliseconds kKeyPressInterval{3};
  // The longest the first event of a session's new pointer or keyboard waits for the seat to
  // offer it and the screen to show it (see warmUpPointer).
  static constexpr std::chrono::milliseconds kNewDeviceLimit{5000};

 private:
  MutterSharingSession() = default;
  bool streamsFailed() const override;
  bool sendKeycode(std::uint16_t evdevCode, bool down) override;
  bool sendKeysym(std::uint32_t keysym, bool down) override;
  void beforeKeyPress() override { paceKeyPress(); }
  void makeDevice(WaylandSeatWatch::Device device,
                  const std::function<void()>& harmlessEvent) override;
  void settlePointer();

  std::vector<Stream> streams_;
  // The pointer's last move (its stream and place there) and, until a frame after it came, the
  // frames that stream had kept before it.
  struct PointerMove {
    const Stream* stream = nullptr;
    double x = 0, y = 0;
    std::optional<std::uint64_t> unseenAfter;
  };
  std::mutex pointerLock_;
  std::optional<PointerMove> pointer_;
  // The session's virtual keyboard and pointer are made by their first event. Where no other
  // keyboard or pointer is plugged in, the compositor adds the device on its own time, then its
  // Wayland clients see the seat gain one and take it in on their own time too; the new pointer
  // gets the window under it only when the compositor next draws the screen (with the pointer
  // now on it), which a loaded machine leaves for a second or more. A key or a move sent before
  // would reach the window as no key, or as the pointer entering at its new place rather than
  // moving there. Hence, once per session: a Shift tap (a key no window acts on; the keyboard's
  // warm-up) or a motion by nothing; where the seat had no such device, a wait until it offers
  // the new one and, for the pointer, until a stream's next frame shows it drawn (kNewDeviceLimit
  // at most for both); then the warm-up's pause.
  void warmUpPointer();
  // The frames kept so far by all streams, and a wait (until `deadline`) for one more than
  // `drawn`; false when none came or a stream failed.
  std::uint64_t framesDrawn() const;
  bool awaitFrameAfter(std::uint64_t drawn, std::chrono::steady_clock::time_point deadline) const;
  // The compositor hands each key to the focused window at once and drops a window whose
  // unread events outgrow its socket (a couple of hundred keys' worth): typed at full speed
  // (thousands of keys a second), a long text would take a window that is busy for a tenth of a
  // second away from its owner. Key presses are spaced by kKeyPressInterval, so that a window
  // can stop reading for half a second.
  void paceKeyPress();
  std::mutex keyPaceLock_;
  std::chrono::steady_clock::time_point nextKeyPress_;
  std::string waylandDisplay_;
  std::once_flag layoutRead_;
  std::optional<std::set<std::uint32_t>> layoutKeysyms_;
  DeviceWarmUp pointerWarmUp_;
};

class MutterDesktop final : public SessionDesktop<MutterSharingSession> {
 public:
  struct Options {
    // The session bus; the user's when empty.
    std::string busAddress;
    // The PipeWire daemon; the user's default when empty.
    PipeWireFrameStream::Remote pipeWire;
    // The compositor's Wayland socket (a name in XDG_RUNTIME_DIR or a path), for its keymap;
    // WAYLAND_DISPLAY when empty.
    std::string waylandDisplay;
    // Times each session's close after its last user; none closes at once.
    DelayedCall delay;
  };

  // Failed opens in a row after which a desktop that still answers counts as lost all the same.
  static constexpr int kOpenTries = 3;

  static std::shared_ptr<MutterDesktop> make(Options options);

  // The monitors (DisplayConfig; primary first, in stream pixels); empty when the compositor
  // does not answer. Opens no session.
  std::vector<ScreenMonitor> monitors();
  // Whether the compositor's screen cast and remote desktop services answer. Opens no session.
  bool servicesAnswer();

  // Whether a sharing session is open now.
  bool sessionOpen() const;
  // Whether the last open failed but the session is still on its way: fewer than kOpenTries
  // opens failed in a row and the compositor's services answer (a slow open under load, not a
  // compositor that went away).
  bool opening();

 private:
  explicit MutterDesktop(Options options);
  std::unique_ptr<MutterSharingSession> openSession(std::string& why) override;

  const Options options_;
  std::mutex queryLock_;  // guards the query bus
  std::unique_ptr<SessionBus> queryBus_;
};

// The capturer, change monitor and input injector over one desktop (any number of each).
std::unique_ptr<ScreenCapturer> makeMutterScreenCapturer(std::shared_ptr<MutterDesktop> desktop);
std::unique_ptr<ScreenChangeMonitor> makeMutterScreenChangeMonitor(
    std::shared_ptr<MutterDesktop> desktop);
std::unique_ptr<InputInjector> makeMutterInputInjector(std::shared_ptr<MutterDesktop> desktop);

}  // namespace quillane
