#include "platform/remote_desktop_session.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdarg>
#include <utility>

#include "platform/session_bus.h"

namespace quillane {

RemoteDesktopSession::~RemoteDesktopSession() {
  // A derived session's streams are gone by now (its members go before its base); the
  // connection going after the end drops anything left.
  if (bus_ && endMember_ && !closed_ && bus_->open()) {
    BusReply reply;
    sd_bus_call_method(bus_->raw(), session_.service, session_.path.c_str(), session_.interface,
                       endMember_, reply.error(), reply.out(), "");
  }
}

bool RemoteDesktopSession::connect(const std::string& address, std::string& why) {
  bus_ = SessionBus::connect(address);
  if (!bus_) why = "The session bus cannot be reached";
  return bus_ != nullptr;
}

void RemoteDesktopSession::endWith(BusObject session, const char* endMember) {
  session_ = std::move(session);
  endMember_ = endMember;
}

bool RemoteDesktopSession::watchClosed() {
  return sd_bus_match_signal(bus_->raw(), nullptr, session_.service, session_.path.c_str(),
                             session_.interface, "Closed", SessionBus::raiseFlag, &closed_) >= 0;
}

bool RemoteDesktopSession::closedLocked() const {
  // Signals that came in since the last call.
  bus_->dispatchPending();
  return closed_ || !bus_->open();
}

bool RemoteDesktopSession::broken() const {
  {
    std::lock_guard guard(lock_);
    if (closedLocked()) return true;
  }
  return streamsFailed();
}

bool RemoteDesktopSession::whileOpen(const std::function<bool(sd_bus* bus)>& call) {
  std::lock_guard guard(lock_);
  return !closedLocked() && call(bus_->raw());
}

void RemoteDesktopSession::withBus(const std::function<void(sd_bus* bus)>& call) {
  std::lock_guard guard(lock_);
  call(bus_->raw());
}

int RemoteDesktopSession::newInputCall(sd_bus_message** call, const char* member) {
  return sd_bus_message_new_method_call(bus_->raw(), call, session_.service, session_.path.c_str(),
                                        session_.interface, member);
}

bool RemoteDesktopSession::notify(const char* member, const char* types, ...) {
  std::lock_guard guard(lock_);
  if (closedLocked()) return false;
  sd_bus_message* call = nullptr;
  int r = newInputCall(&call, member);
  if (r >= 0) {
    va_list arguments;
    va_start(arguments, types);
    r = sd_bus_message_appendv(call, types, arguments);
    va_end(arguments);
  }
  BusReply reply;
  if (r >= 0) r = sd_bus_call(bus_->raw(), call, 0, reply.error(), reply.out());
  sd_bus_message_unref(call);
  return r >= 0;
}

void RemoteDesktopSession::warmUpKeyboard() {
  keyboardWarmUp_.beforeFirstEvent([this] {
    makeDevice(WaylandSeatWatch::Device::keyboard, [this] {
      sendKeycode(KEY_LEFTSHIFT, true);
      sendKeycode(KEY_LEFTSHIFT, false);
    });
  });
}

bool RemoteDesktopSession::pressKeycode(std::uint16_t evdevCode, bool down) {
  warmUpKeyboard();
  if (down) beforeKeyPress();
  return sendKeycode(evdevCode, down);
}

bool RemoteDesktopSession::pressKeysym(std::uint32_t keysym, bool down) {
  warmUpKeyboard();
  if (down) beforeKeyPress();
  return sendKeysym(keysym, down);
}

RemoteDesktopSession::StreamPoint RemoteDesktopSession::streamPoint(const ScreenRect& bounds,
                                                                    std::int32_t x,
                                                                    std::int32_t y) {
  return StreamPoint{
      .x = static_cast<double>(std::clamp(x - bounds.x, 0, std::max(bounds.width - 1, 0))),
      .y = static_cast<double>(std::clamp(y - bounds.y, 0, std::max(bounds.height - 1, 0))),
  };
}

}  // namespace quillane
