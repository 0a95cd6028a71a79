#include "platform/portal_sharing_session.h"

#include <fcntl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <utility>

#include "platform/phone_keys.h"
#include "platform/session_bus.h"
#include "platform/wayland_keymap.h"
#include "shared/storage/secure_file.h"

namespace quillane {
namespace {

constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kKdeBackend = "org.freedesktop.impl.portal.desktop.kde";
constexpr std::uint32_t kKeyboard = 1, kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Kept until the owner revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// How long one wait for the backend's answer lasts before typing asks whether to go on (µs).
constexpr std::uint64_t kBackendWaitStep = 20000;
// How long the compositor may take to list its outputs.
constexpr std::chrono::seconds kOutputsLimit{2};
// The levels KDE's backend has modifiers for: plain, Shift, AltGr.
constexpr unsigned kPlasma5TypedLevels = 3;

// Whether the portal's backend is KDE's of Plasma 5 (its remote desktop at version 1). Asks
// only a backend that runs: a name without an owner is not started for the question.
bool plasma5Backend(SessionBus& bus) {
  const auto owner = bus.nameOwner(kKdeBackend);
  if (!owner) return false;
  BusReply reply;
  std::uint32_t version = 0;
  return sd_bus_get_property_trivial(bus.raw(), owner->c_str(), kDesktopPortalPath,
                                     "org.freedesktop.impl.portal.RemoteDesktop", "version",
                                     reply.error(), 'u', &version) >= 0 &&
         version == 1;
}

}  // namespace

ScreenMonitor portalStreamMonitor(const ScreenRect& place,
                                  const std::vector<WaylandConnection::Output>& outputs) {
  ScreenMonitor monitor{
      .id = monitorIdForName("portal " + std::to_string(place.x) + "," + std::to_string(place.y)),
      .name = "portal",
      .bounds = place,
      .primary = true,
  };
  for (const WaylandConnection::Output& output : outputs) {
    // Outputs lie side by side in the layout: the place alone tells which one it is.
    if (output.x != place.x || output.y != place.y || output.name.empty()) continue;
    monitor.id = monitorIdForName(output.name);
    monitor.name = output.name;
    monitor.widthPoints = output.width;
    monitor.heightPoints = output.height;
    monitor.pixelScale = output.pixelsPerPoint();
    break;
  }
  return monitor;
}

std::unique_ptr<PortalSharingSession> PortalSharingSession::start(const Setup& setup,
                                                                  std::string& why) {
  std::optional<std::string> stored;
  try {
    stored = readFileIfExists(setup.tokenFile);
  } catch (const std::exception& error) {
    why = "The desktop portal's token file " + setup.tokenFile.string() +
          " cannot be read: " + error.what();
    return nullptr;
  }
  std::unique_ptr<PortalSharingSession> session(new PortalSharingSession());
  session->waylandDisplay_ = setup.waylandDisplay;
  if (!session->connect(setup.busAddress, why)) return nullptr;
  sd_bus* bus = session->bus_->raw();
  PortalDialog dialog(*session->bus_, setup.answerLimit);
  const auto onSession = [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "o", session->sessionPath().c_str());
  };
  const std::string sessionToken = PortalDialog::newToken();
  auto created = dialog.step(
      kPortalRemoteDesktop, "CreateSession", "to open a session", nullptr,
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
      },
      why);
  if (!created) return nullptr;
  session->endWith({kDesktopPortal, created->sessionHandle, kSession}, "Close");
  if (!session->watchClosed()) {
    why = "The session bus refused a signal match";
    return nullptr;
  }
  // The owner's earlier choice, passed with the ask to keep this one. A remote desktop
  // session keeps its screen choice with its devices: the portal refuses either option on the
  // screen step of such a session.
  if (!dialog.step(
          kPortalRemoteDesktop, "SelectDevices", "to choose the devices", onSession,
          [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "{sv}{sv}", "types", "u", kKeyboard | kPointer,
                                          "persist_mode", "u", kPersistUntilRevoked);
            if (r >= 0 && stored && !stored->empty()) {
              r = sd_bus_message_append(m, "{sv}", "restore_token", "s", stored->c_str());
            }
            return r;
          },
          why) ||
      !dialog.step(
          kPortalScreenCast, "SelectSources", "to choose the screen", onSession,
          [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "{sv}{sv}{sv}", "types", "u", kMonitor, "multiple", "b",
                                         0, "cursor_mode", "u", kCursorEmbedded);
          },
          why)) {
    return nullptr;
  }
  auto started = dialog.step(
      kPortalRemoteDesktop, "Start", "to start",
      [&](sd_bus_message* m) {
        const int r = onSession(m);
        return r < 0 ? r : sd_bus_message_append(m, "s", "");
      },
      nullptr, why);
  if (!started) return nullptr;
  if (!started->node) {
    why = "The desktop portal started no screen cast stream";
    return nullptr;
  }
  if (!started->restoreToken.empty() && started->restoreToken != stored) {
    try {
      writeFileAtomically(setup.tokenFile, started->restoreToken);
    } catch (const std::exception& error) {
      // The session works; the owner will be asked again next time.
      why = "The desktop portal's token could not be kept in " + setup.tokenFile.string() + ": " +
            error.what();
    }
  }
  session->plasma5Backend_ = plasma5Backend(*session->bus_);
  session->backendOwner_ = session->bus_->nameOwner(kKdeBackend).value_or("");
  session->node_ = *started->node;
  {
    const auto compositor = WaylandConnection::open(setup.waylandDisplay, kOutputsLimit);
    session->monitor_ = portalStreamMonitor(
        {started->x, started->y, started->width, started->height},
        compositor ? compositor->outputs() : std::vector<WaylandConnection::Output>{});
  }
  {
    BusReply reply;
    const int r = sd_bus_call_method(bus, kDesktopPortal, kDesktopPortalPath, kPortalScreenCast,
                                     "OpenPipeWireRemote", reply.error(), reply.out(), "oa{sv}",
                                     session->sessionPath().c_str(), 0);
    int fd = -1;
    if (r < 0 || sd_bus_message_read(reply.message(), "h", &fd) < 0 ||
        (session->pipeWireFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
      why = "The desktop portal gave no PipeWire connection: " + reply.errorText(r);
      return nullptr;
    }
  }
  return session;
}

bool PortalSharingSession::readFrames(std::string& why) {
  frames_ =
      PipeWireFrameStream::open(PipeWireFrameStream::Remote{.fd = takePipeWireFd()}, node_, why);
  if (!frames_) return false;
  framesFrom_ = std::chrono::steady_clock::now();
  // Input needs no picture: the session serves it before the first frame (a compositor whose
  // screen is asleep sends none). Only a portal that gave no size waits for the frame's.
  if (monitor_.bounds.width > 0 && monitor_.bounds.height > 0) return true;
  if (!frames_->waitForFirstFrame(kFirstFrameLimit, why)) return false;
  frames_->withFrame([&](const ScreenImage& frame) {
    monitor_.bounds.width = frame.width;
    monitor_.bounds.height = frame.height;
  });
  return true;
}

int PortalSharingSession::takePipeWireFd() { return std::exchange(pipeWireFd_, -1); }

PortalSharingSession::~PortalSharingSession() {
  // The stream first; the session's Close follows.
  frames_.reset();
  if (pipeWireFd_ >= 0) ::close(pipeWireFd_);
}

bool PortalSharingSession::streamsFailed() const { return frames_ && frames_->failed(); }

bool PortalSharingSession::grab(const ScreenRect& area, const ScreenCapturer::ImageUse& use) const {
  if (!frames_) return false;
  // The first frame may still be on its way; past the first frame's limit, a grab without one
  // fails at once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      framesFrom_ + kFirstFrameLimit - std::chrono::steady_clock::now());
  if (frames_->sequence() == 0 && left.count() > 0) frames_->waitForFrame(left);
  return frames_->withArea(area, monitor_.bounds.x, monitor_.bounds.y, use);
}

std::uint64_t PortalSharingSession::framesOver(const ScreenRect&) const {
  return frames_ ? frames_->sequence() : 0;
}

// Every input call: (o session, a{sv} options, arguments...).
int PortalSharingSession::newInputCall(sd_bus_message** call, const char* member) {
  const int r = sd_bus_message_new_method_call(bus_->raw(), call, kDesktopPortal,
                                               kDesktopPortalPath, kPortalRemoteDesktop, member);
  return r < 0 ? r : sd_bus_message_append(*call, "oa{sv}", sessionPath().c_str(), 0);
}

bool PortalSharingSession::movePointer(std::int32_t x, std::int32_t y) {
  const StreamPoint point = streamPoint(monitor_.bounds, x, y);
  return notify("NotifyPointerMotionAbsolute", "udd", node_, point.x, point.y);
}

bool PortalSharingSession::pressButton(std::int32_t evdevButton, bool down) {
  return notify("NotifyPointerButton", "iu", evdevButton, static_cast<std::uint32_t>(down));
}

bool PortalSharingSession::scrollPixels(std::int32_t up, std::int32_t left) {
  // The portal's distances are down and right.
  const auto turned = [](std::int32_t pixels) {
    return -static_cast<double>(std::clamp(pixels, -kMaxScrollPixels, kMaxScrollPixels));
  };
  const double right = turned(left);
  const double down = turned(up) * (plasma5Backend_ ? -1 : 1);
  // Not through `notify`: this call's options say that the scroll ends with it.
  return whileOpen([&](sd_bus* bus) {
    BusReply reply;
    return sd_bus_call_method(bus, kDesktopPortal, kDesktopPortalPath, kPortalRemoteDesktop,
                              "NotifyPointerAxis", reply.error(), reply.out(), "oa{sv}dd",
                              sessionPath().c_str(), 1, "finish", "b", 1, right, down) >= 0;
  });
}

bool PortalSharingSession::sendKeycode(std::uint16_t evdevCode, bool down) {
  return notify("NotifyKeyboardKeycode", "iu", static_cast<std::int32_t>(evdevCode),
                static_cast<std::uint32_t>(down));
}

bool PortalSharingSession::sendKeysym(std::uint32_t keysym, bool down) {
  return notify("NotifyKeyboardKeysym", "iu", static_cast<std::int32_t>(keysym),
                static_cast<std::uint32_t>(down));
}

bool PortalSharingSession::awaitBackend(const std::function<bool()>& goOn) {
  if (backendOwner_.empty()) return true;
  // The slot is dropped before this returns, so the answer never outlives `answered`.
  bool answered = false;
  sd_bus_slot* slot = nullptr;
  const auto onAnswer = [](sd_bus_message*, void* data, sd_bus_error*) {
    *static_cast<bool*>(data) = true;
    return 0;
  };
  if (!whileOpen([&](sd_bus* bus) {
        return sd_bus_call_method_async(
                   bus, &slot, backendOwner_.c_str(), kDesktopPortalPath,
                   "org.freedesktop.DBus.Properties", "Get", onAnswer, &answered, "ss",
                   "org.freedesktop.impl.portal.RemoteDesktop", "version") >= 0;
      })) {
    return false;
  }
  // Short waits, each followed by the question whether to go on (asked outside the bus lock).
  while (whileOpen([&](sd_bus* bus) {
           while (!answered && sd_bus_process(bus, nullptr) > 0) {
           }
           if (!answered && sd_bus_wait(bus, kBackendWaitStep) >= 0) {
             while (!answered && sd_bus_process(bus, nullptr) > 0) {
             }
           }
           return !answered;
         }) &&
         goOn()) {
  }
  withBus([&](sd_bus*) { sd_bus_slot_unref(slot); });
  return answered;
}

std::optional<std::uint32_t> PortalSharingSession::keysymFor(char32_t codePoint) {
  const std::optional<std::uint32_t> usual = keysymForCodePoint(codePoint);
  if (!usual) return std::nullopt;
  std::call_once(layoutRead_,
                 [this] { layoutLevels_ = waylandLayoutKeysymLevels(waylandDisplay_); });
  if (!layoutLevels_) return usual;
  const unsigned typedLevels = plasma5Backend_ ? kPlasma5TypedLevels : ~0u;
  const std::uint32_t older = xkb_utf32_to_keysym(codePoint);
  for (const std::uint32_t keysym : {*usual, older}) {
    const auto found = layoutLevels_->find(keysym);
    if (found != layoutLevels_->end() && found->second < typedLevels) return keysym;
  }
  return std::nullopt;
}

}  // namespace quillane
