// GNOME's desktop over the session bus. A sharing session: RemoteDesktop.CreateSession, its
// SessionId, ScreenCast.CreateSession linked to it, RecordMonitor per monitor with the pointer
// embedded, Start on the remote desktop session (which starts the screen cast), then each
// stream's PipeWireStreamAdded names the PipeWire node its frames come from.
#include "platform/mutter_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "platform/mutter_monitor_layout.h"
#include "platform/session_bus.h"
#include "platform/wayland_keymap.h"

namespace quillane {
namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// The pointer drawn into the frames.
constexpr std::uint32_t kCursorEmbedded = 1;

struct ConnectorMode {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// GetCurrentState's reply: (u serial, a((ssss)a(siiddada{sv})a{sv}) monitors,
// a(iiduba(ssss)a{sv}) logical monitors, a{sv} properties).
std::vector<ScreenMonitor> readCurrentState(sd_bus_message* m) {
  std::uint32_t serial = 0;
  if (sd_bus_message_read(m, "u", &serial) < 0) return {};
  std::map<std::string, ConnectorMode> modes;
  if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0) return {};
  while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *number = nullptr;
    if (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &number) < 0) return {};
    const std::string name = connector ? connector : "";
    if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0) return {};
    while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
      const char* id = nullptr;
      std::int32_t width = 0, height = 0;
      double rate = 0, preferredScale = 0;
      if (sd_bus_message_read(m, "siidd", &id, &width, &height, &rate, &preferredScale) < 0 ||
          sd_bus_message_skip(m, "ad") < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
        return {};
      }
      bool current = false;
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return {};
        if (key && std::string(key) == "is-current") {
          int flag = 0;
          if (sd_bus_message_read(m, "v", "b", &flag) < 0) return {};
          current = flag;
        } else if (sd_bus_message_skip(m, "v") < 0) {
          return {};
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);  // properties
      sd_bus_message_exit_container(m);  // mode
      if (current) modes[name] = ConnectorMode{width, height};
    }
    sd_bus_message_exit_container(m);  // modes
    if (sd_bus_message_skip(m, "a{sv}") < 0) return {};
    sd_bus_message_exit_container(m);  // monitor
  }
  sd_bus_message_exit_container(m);

  std::vector<MutterLogicalMonitor> logical;
  if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return {};
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    MutterLogicalMonitor entry;
    int primary = 0;
    if (sd_bus_message_read(m, "iidub", &entry.x, &entry.y, &entry.scale, &entry.transform,
                            &primary) < 0 ||
        sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) {
      return {};
    }
    entry.primary = primary;
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *number = nullptr;
    while (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &number) > 0) {
      const std::string name = connector ? connector : "";
      const auto mode = modes.find(name);
      if (mode == modes.end()) continue;
      entry.connectors.push_back({name, mode->second.width, mode->second.height});
    }
    sd_bus_message_exit_container(m);
    if (sd_bus_message_skip(m, "a{sv}") < 0) return {};
    sd_bus_message_exit_container(m);
    logical.push_back(std::move(entry));
  }
  sd_bus_message_exit_container(m);

  std::uint32_t layoutMode = 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) break;
      if (key && std::string(key) == "layout-mode") {
        if (sd_bus_message_read(m, "v", "u", &layoutMode) < 0) break;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        break;
      }
      sd_bus_message_exit_container(m);
    }
  }

  return mutterMonitorLayout(logical, layoutMode);
}

bool contains(const ScreenRect& outer, const ScreenRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.width > 0 && inner.height > 0 &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The compositor's remote desktop name losing its owner: the compositor went away.
int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after && !*after) {
    *static_cast<bool*>(userdata) = true;
  }
  return 0;
}

struct NodeWait {
  std::optional<std::uint32_t> node;
};

int onStreamAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::uint32_t node = 0;
  if (sd_bus_message_read(m, "u", &node) >= 0) static_cast<NodeWait*>(userdata)->node = node;
  return 0;
}

}  // namespace

std::unique_ptr<MutterSharingSession> MutterSharingSession::open(
    const std::string& busAddress, const PipeWireFrameStream::Remote& pipeWire,
    const std::vector<ScreenMonitor>& monitors, std::string& why) {
  if (monitors.empty()) {
    why = "GNOME lists no monitor to share";
    return nullptr;
  }
  std::unique_ptr<MutterSharingSession> session(new MutterSharingSession());
  if (!session->connect(busAddress, why)) return nullptr;
  sd_bus* bus = session->bus_->raw();
  const auto failed = [&](const char* step, BusReply& reply, int code) {
    why = std::string("GNOME refused to share the screen (") + step + "): " + reply.errorText(code);
    return nullptr;
  };
  {
    BusReply reply;
    const char* path = nullptr;
    const int r = sd_bus_call_method(bus, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop,
                                     "CreateSession", reply.error(), reply.out(), "");
    if (r < 0 || sd_bus_message_read(reply.message(), "o", &path) < 0 || !path) {
      return failed("remote desktop session", reply, r);
    }
    session->endWith({kRemoteDesktop, path, kRemoteDesktopSession}, "Stop");
  }
  std::string sessionId;
  {
    BusReply reply;
    char* id = nullptr;
    const int r =
        sd_bus_get_property_string(bus, kRemoteDesktop, session->sessionPath().c_str(),
                                   kRemoteDesktopSession, "SessionId", reply.error(), &id);
    if (r < 0 || !id) return failed("session id", reply, r);
    sessionId = id;
    std::free(id);
  }
  const std::string ownerRule =
      std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
      kRemoteDesktop + "'";
  if (!session->watchClosed() ||
      sd_bus_add_match(bus, nullptr, ownerRule.c_str(), onOwnerChanged, &session->closed_) < 0) {
    why = "The session bus refused a signal match";
    return nullptr;
  }
  std::string screenCastPath;
  {
    BusReply reply;
    const char* path = nullptr;
    const int r = sd_bus_call_method(bus, kScreenCast, kScreenCastPath, kScreenCast,
                                     "CreateSession", reply.error(), reply.out(), "a{sv}", 1,
                                     "remote-desktop-session-id", "s", sessionId.c_str());
    if (r < 0 || sd_bus_message_read(reply.message(), "o", &path) < 0 || !path) {
      return failed("screen cast session", reply, r);
    }
    screenCastPath = path;
  }
  std::vector<NodeWait> nodes(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    BusReply reply;
    const char* path = nullptr;
    const int r =
        sd_bus_call_method(bus, kScreenCast, screenCastPath.c_str(), kScreenCastSession,
                           "RecordMonitor", reply.error(), reply.out(), "sa{sv}",
                           monitors[i].name.c_str(), 1, "cursor-mode", "u", kCursorEmbedded);
    if (r < 0 || sd_bus_message_read(reply.message(), "o", &path) < 0 || !path) {
      return failed("recording a monitor", reply, r);
    }
    session->streams_.push_back(Stream{monitors[i], path, nullptr});
    // Slots live as long as the connection: they go with it.
    if (sd_bus_match_signal(bus, nullptr, kScreenCast, path, kScreenCastStream,
                            "PipeWireStreamAdded", onStreamAdded, &nodes[i]) < 0) {
      why = "The session bus refused a signal match";
      return nullptr;
    }
  }
  {
    BusReply reply;
    const int r =
        sd_bus_call_method(bus, kRemoteDesktop, session->sessionPath().c_str(),
                           kRemoteDesktopSession, "Start", reply.error(), reply.out(), "");
    if (r < 0) return failed("start", reply, r);
  }
  const bool named = session->bus_->waitUntil(
      [&] {
        return session->closed_ || std::all_of(nodes.begin(), nodes.end(), [](const NodeWait& w) {
                 return w.node.has_value();
               });
      },
      kFirstFrameLimit);
  if (!named || session->closed_) {
    why = "GNOME started no screen cast stream";
    return nullptr;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    PipeWireFrameStream::Remote remote = pipeWire;
    if (remote.fd >= 0) remote.fd = ::dup(remote.fd);
    session->streams_[i].frames = PipeWireFrameStream::open(remote, *nodes[i].node, why);
    if (!session->streams_[i].frames) return nullptr;
  }
  for (const Stream& stream : session->streams_) {
    if (!stream.frames->waitForFirstFrame(kFirstFrameLimit, why)) return nullptr;
  }
  return session;
}

bool MutterSharingSession::streamsFailed() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const Stream& stream) { return stream.frames->failed(); });
}

bool MutterSharingSession::grab(const ScreenRect& area, const ScreenCapturer::ImageUse& use) const {
  for (const Stream& stream : streams_) {
    if (!contains(stream.monitor.bounds, area)) continue;
    return stream.frames->withArea(area, stream.monitor.bounds.x, stream.monitor.bounds.y, use);
  }
  return false;
}

std::uint64_t MutterSharingSession::framesOver(const ScreenRect& area) const {
  std::uint64_t frames = 0;
  for (const Stream& stream : streams_) {
    if (overlaps(stream.monitor.bounds, area)) frames += stream.frames->sequence();
  }
  return frames;
}

bool MutterSharingSession::movePointer(std::int32_t x, std::int32_t y) {
  // The stream of the monitor under the point, else the nearest edge of the primary one.
  const Stream* target = &streams_.front();
  for (const Stream& stream : streams_) {
    if (contains(stream.monitor.bounds, ScreenRect{x, y, 1, 1})) {
      target = &stream;
      break;
    }
  }
  warmUpPointer();
  const StreamPoint point = streamPoint(target->monitor.bounds, x, y);
  const std::uint64_t framesBefore = target->frames->sequence();
  const bool moved =
      notify("NotifyPointerMotionAbsolute", "sdd", target->objectPath.c_str(), point.x, point.y);
  std::lock_guard guard(pointerLock_);
  // A move to where the pointer already is draws nothing: no frame to wait for.
  const bool elsewhere =
      !pointer_ || pointer_->stream != target || pointer_->x != point.x || pointer_->y != point.y;
  if (moved && elsewhere) pointer_ = PointerMove{target, point.x, point.y, framesBefore};
  return moved;
}

void MutterSharingSession::settlePointer() {
  const Stream* stream = nullptr;
  std::uint64_t after = 0;
  {
    std::lock_guard guard(pointerLock_);
    if (!pointer_ || !pointer_->unseenAfter) return;
    stream = pointer_->stream;
    after = *std::exchange(pointer_->unseenAfter, std::nullopt);
  }
  stream->frames->waitForFrame(kPointerSettle, after);
}

bool MutterSharingSession::pressButton(std::int32_t evdevButton, bool down) {
  warmUpPointer();
  settlePointer();
  return notify("NotifyPointerButton", "ib", evdevButton, static_cast<int>(down));
}

bool MutterSharingSession::scrollClicks(std::int32_t horizontal, std::int32_t vertical) {
  warmUpPointer();
  settlePointer();
  // Axis 0 is vertical, 1 horizontal; positive steps go down and right.
  bool ok = true;
  if (vertical != 0) ok = notify("NotifyPointerAxisDiscrete", "ui", 0u, vertical) && ok;
  if (horizontal != 0) ok = notify("NotifyPointerAxisDiscrete", "ui", 1u, horizontal) && ok;
  return ok;
}

void MutterSharingSession::warmUpPointer() {
  pointerWarmUp_.beforeFirstEvent([this] {
    makeDevice(WaylandSeatWatch::Device::pointer,
               [this] { notify("NotifyPointerMotionRelative", "dd", 0.0, 0.0); });
  });
}

void MutterSharingSession::makeDevice(WaylandSeatWatch::Device device,
                                      const std::function<void()>& harmlessEvent) {
  const auto deadline = std::chrono::steady_clock::now() + kNewDeviceLimit;
  // Watched from before the device is made, so that the seat's change is seen.
  const auto seat = WaylandSeatWatch::open(waylandDisplay_, kNewDeviceLimit);
  const bool seatHadOne = !seat || seat->offers(device);
  const std::uint64_t drawn = framesDrawn();
  harmlessEvent();
  if (seatHadOne || !seat->waitFor(device)) return;
  if (device == WaylandSeatWatch::Device::pointer) awaitFrameAfter(drawn, deadline);
}

std::uint64_t MutterSharingSession::framesDrawn() const {
  std::uint64_t frames = 0;
  for (const Stream& stream : streams_) frames += stream.frames->sequence();
  return frames;
}

bool MutterSharingSession::awaitFrameAfter(std::uint64_t drawn,
                                           std::chrono::steady_clock::time_point deadline) const {
  // A moment on each stream in turn: whichever monitor the compositor draws on next.
  constexpr std::chrono::milliseconds kTurn{20};
  while (framesDrawn() <= drawn) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero() || streamsFailed()) return false;
    for (const Stream& stream : streams_) {
      stream.frames->waitForFrame(std::min(kTurn, left), stream.frames->sequence());
    }
  }
  return true;
}

void MutterSharingSession::paceKeyPress() {
  std::lock_guard guard(keyPaceLock_);
  const auto now = std::chrono::steady_clock::now();
  if (nextKeyPress_ > now) std::this_thread::sleep_for(nextKeyPress_ - now);
  nextKeyPress_ = std::max(now, nextKeyPress_) + kKeyPressInterval;
}

bool MutterSharingSession::sendKeycode(std::uint16_t evdevCode, bool down) {
  return notify("NotifyKeyboardKeycode", "ub", static_cast<std::uint32_t>(evdevCode),
                static_cast<int>(down));
}

bool MutterSharingSession::sendKeysym(std::uint32_t keysym, bool down) {
  return notify("NotifyKeyboardKeysym", "ub", keysym, static_cast<int>(down));
}

bool MutterSharingSession::layoutTypes(std::uint32_t keysym) {
  warmUpKeyboard();
  std::call_once(layoutRead_, [this] { layoutKeysyms_ = waylandLayoutKeysyms(waylandDisplay_); });
  return !layoutKeysyms_ || layoutKeysyms_->contains(keysym);
}

MutterDesktop::MutterDesktop(Options options) : options_(std::move(options)) {}

std::shared_ptr<MutterDesktop> MutterDesktop::make(Options options) {
  std::shared_ptr<MutterDesktop> desktop(new MutterDesktop(std::move(options)));
  keepSessions(desktop, desktop->options_.delay);
  return desktop;
}

std::vector<ScreenMonitor> MutterDesktop::monitors() {
  std::lock_guard guard(queryLock_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SessionBus* bus = SessionBus::reopen(queryBus_, options_.busAddress);
    if (!bus) return {};
    BusReply reply;
    if (sd_bus_call_method(bus->raw(), kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                           "GetCurrentState", reply.error(), reply.out(), "") >= 0) {
      return readCurrentState(reply.message());
    }
    // A bus that went away is connected to again once.
    if (bus->open()) return {};
    queryBus_.reset();
  }
  return {};
}

bool MutterDesktop::servicesAnswer() {
  std::lock_guard guard(queryLock_);
  SessionBus* bus = SessionBus::reopen(queryBus_, options_.busAddress);
  return bus && bus->nameHasOwner(kScreenCast) && bus->nameHasOwner(kRemoteDesktop);
}

std::unique_ptr<MutterSharingSession> MutterDesktop::openSession(std::string& why) {
  auto session =
      MutterSharingSession::open(options_.busAddress, options_.pipeWire, monitors(), why);
  if (session) session->setWaylandDisplay(options_.waylandDisplay);
  return session;
}

bool MutterDesktop::opening() {
  const int failed = retryPause_.failuresInARow();
  if (failed == 0 || failed >= kOpenTries) return false;
  return servicesAnswer();
}

bool MutterDesktop::sessionOpen() const { return sessions_->current() != nullptr; }

}  // namespace quillane
