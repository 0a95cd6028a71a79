#pragma once
// One started desktop portal session: a org.freedesktop.portal.RemoteDesktop session (keyboard
// and pointer) with a ScreenCast of one monitor (pointer drawn in) into a PipeWire stream read
// through the connection the portal hands out, and input through the same session.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire_frame_stream.h"
#include "platform/portal_dialog.h"
#include "platform/remote_desktop_session.h"
#include "platform/screen_capturer.h"
#include "platform/wayland_connection.h"

namespace quillane {

// The monitor a portal's stream shows, `place` being the stream's position and size in the
// layout as the portal tells them (a size of 0 when it told none), among the compositor's
// `outputs`: the output at that position names it and gives its id (the same in every session and
// process, which the stream's PipeWire node is not) and its size in points at its scale; without
// one there, it is named "portal", with an id from its place.
ScreenMonitor portalStreamMonitor(const ScreenRect& place,
                                  const std::vector<WaylandConnection::Output>& outputs);

// Closes (Session.Close, then the bus connection) when destroyed. Every member may be called
// from any thread; the bus calls are serialised.
class PortalSharingSession final : public RemoteDesktopSession {
 public:
  struct Setup {
    // The session bus; the user's when empty.
    std::string busAddress;
    // Where the portal's restore token is kept: passed on when there, replaced by the one
    // Start returns.
    std::filesystem::path tokenFile;
    // How long each dialog step may take.
    std::chrono::milliseconds answerLimit = PortalDialog::kAnswerLimit;
    // The compositor's Wayland socket (a name in XDG_RUNTIME_DIR or a path), for its keymap;
    // WAYLAND_DISPLAY when empty.
    std::string waylandDisplay;
  };

  // Runs the portal's dialog steps: CreateSession, SelectDevices, SelectSources, Start,
  // OpenPipeWireRemote. Reads no frame. None, with the reason in `why`, when a step fails or the
  // owner said no (PortalDialog::refusalWords()).
  static std::unique_ptr<PortalSharingSession> start(const Setup& setup, std::string& why);
  ~PortalSharingSession() override;

  // The stream's PipeWire node and the monitor it shows (its size from the portal, else from
  // the first frame).
  std::uint32_t node() const { return node_; }
  const ScreenMonitor& monitor() const { return monitor_; }
  // Takes the connection to PipeWire the portal handed out (-1 once taken).
  int takePipeWireFd();
  // Reads the stream through the portal's PipeWire fd; waits (bounded) for its first frame only
  // when the portal gave no size, false, with the reason in `why`, when none comes.
  bool readFrames(std::string& why);

  // Waits for the stream's first frame while it may still come (kFirstFrameLimit).
  bool grab(const ScreenRect& area, const ScreenCapturer::ImageUse& use) const;
  // The frames kept so far (its one stream covers the whole screen, so any area's).
  std::uint64_t framesOver(const ScreenRect& area) const;

  // Input, each call answered by the portal before it returns; false when it refused. Keys go
  // through pressKeycode and pressKeysym.
  bool movePointer(std::int32_t x, std::int32_t y);
  bool pressButton(std::int32_t evdevButton, bool down);
  // Scrolls by pixels up and left (negative: down and right), each at most kMaxScrollPixels
  // either way.
  bool scrollPixels(std::int32_t up, std::int32_t left);

  // Waits, while `goOn` allows, until the portal's backend has handled the input passed on so
  // far: it handles its calls in order, so its answer to one sent now comes after them. True
  // once it has, and at once where the backend is not known (only KDE's is looked for).
  bool awaitBackend(const std::function<bool()>& goOn);

  // The keysym through which the portal types `codePoint`, none when it types the character
  // not at all. The portal's backend types a keysym by pressing a key of the first layout of
  // the compositor's keymap that has it (KDE's: the first such key, when the keysym is on its
  // plain, Shift or AltGr level), so only the layout's characters arrive; of a character's
  // keysyms (a Unicode one, and for some an older one: € is EuroSign) the one the layout has is
  // typed. Where the keymap cannot be read, the character's Unicode or Latin-1 keysym, as ever.
  std::optional<std::uint32_t> keysymFor(char32_t codePoint);

  static constexpr std::chrono::milliseconds kFirstFrameLimit{10000};
  // The most one scroll moves either way: the other backends' wheel-click limit in pixels.
  static constexpr std::int32_t kMaxScrollPixels = 2000;

 private:
  PortalSharingSession() = default;
  int newInputCall(sd_bus_message** call, const char* member) override;
  bool streamsFailed() const override;
  bool sendKeycode(std::uint16_t evdevCode, bool down) override;
  bool sendKeysym(std::uint32_t keysym, bool down) override;

  std::uint32_t node_ = 0;
  // Set where the portal's backend is KDE's of Plasma 5: it scrolls up for a positive vertical
  // distance, and types a keysym only from a key's first three levels.
  bool plasma5Backend_ = false;
  // The unique bus name of the portal's backend where known (KDE's), for awaitBackend.
  std::string backendOwner_;
  ScreenMonitor monitor_;
  int pipeWireFd_ = -1;
  std::unique_ptr<PipeWireFrameStream> frames_;
  // When the stream was opened.
  std::chrono::steady_clock::time_point framesFrom_;
  std::string waylandDisplay_;
  std::once_flag layoutRead_;
  // The compositor's layout: each keysym with the level where the portal's backend finds it.
  std::optional<std::map<std::uint32_t, unsigned>> layoutLevels_;
};

}  // namespace quillane
