#pragma once
// A remote desktop session on the session bus, as GNOME (org.gnome.Mutter.RemoteDesktop) and the
// desktop portal (org.freedesktop.portal.RemoteDesktop) each offer one: a bus connection of its
// own whose calls are serialised, the session's Closed signal, input calls that the desktop
// answers before they return, the warm-up of the session's virtual keyboard, and the session
// ended when this object goes, unless the desktop closed it first. Each desktop's session
// derives from it: it connects and names its session's object while it opens, and says how a
// key goes through its interface and when its streams failed. Every public member may be called
// from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/device_warm_up.h"
#include "platform/screen_capturer.h"
#include "platform/wayland_seat_watch.h"

struct sd_bus;
struct sd_bus_message;

namespace quillane {

class SessionBus;

class RemoteDesktopSession {
 public:
  virtual ~RemoteDesktopSession();
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  // The desktop closed the session, the bus went away or a stream failed.
  bool broken() const;

  // Keys, each answered by the desktop before it returns; false when it refused. The session's
  // first key is preceded by the keyboard's warm-up (a Shift tap).
  bool pressKeycode(std::uint16_t evdevCode, bool down);
  bool pressKeysym(std::uint32_t keysym, bool down);

 protected:
  // An object on the bus, with the interface of it that is called.
  struct BusObject {
    const char* service = nullptr;
    std::string path;
    const char* interface = nullptr;
  };
  // A point in a stream's pixels.
  struct StreamPoint {
    double x = 0, y = 0;
  };

  RemoteDesktopSession() = default;

  // Connects to the bus at `address` (the user's session bus when empty); false, with the
  // reason in `why`, when it cannot be reached.
  bool connect(const std::string& address, std::string& why);
  // Names the session's object once the desktop made it: its `endMember` ends the session when
  // this object goes.
  void endWith(BusObject session, const char* endMember);
  const std::string& sessionPath() const { return session_.path; }
  // Marks the session closed when its object says Closed; false when the bus refused the match.
  bool watchClosed();
  // Calls `member` on the object input goes to (see newInputCall) with `types` and the
  // arguments after them; false when the session closed or the desktop refused.
  bool notify(const char* member, const char* types, ...);
  // Runs `call` on the bus, serialised with every other call, unless the session closed; false
  // then.
  bool whileOpen(const std::function<bool(sd_bus* bus)>& call);
  // Runs `call` on the bus, serialised with every other call, whether the session is open or
  // not (to let go of what an earlier call left on the bus).
  void withBus(const std::function<void(sd_bus* bus)>& call);
  void warmUpKeyboard();
  // Where (x, y) of the desktop falls in the pixels of a stream that shows `bounds`: outside
  // them, at their nearest edge.
  static StreamPoint streamPoint(const ScreenRect& bounds, std::int32_t x, std::int32_t y);

  // A new call of `member` on the object input goes to, with the arguments every input call
  // starts with: here, the session's own object, with none.
  virtual int newInputCall(sd_bus_message** call, const char* member);
  // Whether a stream of the session failed.
  virtual bool streamsFailed() const = 0;
  // A key through the desktop's interface, as it is (no warm-up).
  virtual bool sendKeycode(std::uint16_t evdevCode, bool down) = 0;
  virtual bool sendKeysym(std::uint32_t keysym, bool down) = 0;
  // Runs before each key press, after the warm-up: for a desktop whose presses must be spaced.
  virtual void beforeKeyPress() {}
  // Makes the session's virtual `device` by sending its first event, `harmlessEvent`; a desktop
  // whose clients must first be told of a new device waits for that here. The warm-up's pause
  // follows.
  virtual void makeDevice(WaylandSeatWatch::Device, const std::function<void()>& harmlessEvent) {
    harmlessEvent();
  }

  std::unique_ptr<SessionBus> bus_;
  bool closed_ = false;  // the desktop said Closed, or went away

 private:
  bool closedLocked() const;

  mutable std::mutex lock_;  // serialises the bus
  BusObject session_;
  const char* endMember_ = nullptr;
  DeviceWarmUp keyboardWarmUp_;
};

}  // namespace quillane
