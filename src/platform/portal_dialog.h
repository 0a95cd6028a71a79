#pragma once
// The desktop portal's dialog protocol on one session-bus connection. Each dialog step is a
// method call that returns a Request object; the step's outcome comes later as that object's
// Response signal (0 done, 1 the owner refused, 2 the dialog was closed otherwise). Every
// Response signal of the portal is kept from the dialog's making on, so none can arrive before
// it is waited for. Only backend files include this header.
//
//   PortalDialog dialog(bus, PortalDialog::kAnswerLimit);
//   auto created = dialog.step(kRemoteDesktop, "CreateSession", "to open a session", nullptr,
//                              appendOptions, why);
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quillane {

class SessionBus;

// The portal on the session bus, and the interfaces of its that the desktop backend uses.
inline constexpr const char* kDesktopPortal = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kPortalScreenCast = "org.freedesktop.portal.ScreenCast";

// What a step's Response carried that the daemon reads.
struct PortalAnswer {
  std::uint32_t code = 0;
  std::string sessionHandle;
  std::string restoreToken;
  // The first stream of Start's answer: its PipeWire node, and its place and size when told.
  std::optional<std::uint32_t> node;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

class PortalDialog {
 public:
  // Appends to a step's call: its arguments before the options, or options after
  // `handle_token`.
  using Append = std::function<int(sd_bus_message*)>;

  // How long each step may take by default: the first start waits for the owner's answer.
  static constexpr std::chrono::seconds kAnswerLimit{120};

  // Keeps the Response signals arriving on `bus` (which must outlive the dialog) from now on.
  PortalDialog(SessionBus& bus, std::chrono::milliseconds answerLimit);
  ~PortalDialog();
  PortalDialog(const PortalDialog&) = delete;
  PortalDialog& operator=(const PortalDialog&) = delete;

  // Whether the bus took the signal match: without it no step can be answered.
  bool listening() const { return slot_ != nullptr; }

  // One step: calls `member` of `interface` with what `leading` appends, then the a{sv} options
  // (`handle_token` first, then what `more` appends), and waits for its Response. None, with
  // the reason in `why` naming `step` ("to open a session"), when the portal refuses the call,
  // leaves it unanswered past the answer limit, fails it, or the owner said no (the words of
  // refusalWords()).
  std::optional<PortalAnswer> step(const char* interface, const char* member,
                                   const std::string& step, const Append& leading,
                                   const Append& more, std::string& why);

  // A token for a request or session handle, new in this process.
  static std::string newToken();

  // The words for the owner when the owner refused or closed the dialog: the permission was not
  // granted, and what to do.
  static const std::string& refusalWords();

 private:
  static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*);

  SessionBus& bus_;
  const std::chrono::milliseconds answerLimit_;
  sd_bus_slot* slot_ = nullptr;
  std::map<std::string, PortalAnswer> answers_;  // by Request object path
};

}  // namespace quillane
