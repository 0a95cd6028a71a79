#include "platform/x11_key_reader_watch.h"

#include <algorithm>
#include <cstring>

namespace quillane {
namespace {

// Ping tokens stand where a window manager puts a server time; starting high keeps them apart
// from a window manager's own pings for the first weeks of a server's life.
constexpr std::uint32_t kFirstToken = 0x80000000u;

}  // namespace

X11KeyReaderWatch::X11KeyReaderWatch(X11Connection& x) : x_(x), nextToken_(kFirstToken) {
  x_.readEventsWith([this](const xcb_generic_event_t& event) { answered(event); });
}

X11KeyReaderWatch::~X11KeyReaderWatch() {
  rest();
  x_.readEventsWith(nullptr);
}

void X11KeyReaderWatch::ask() {
  if (out_ || serial_ <= readUpTo_ || !x_.usable()) return;
  if (!receiverKnown_ || receiver_ == XCB_NONE) lookUpReceiver();
  if (receiver_ == XCB_NONE) return;
  listen(true);
  xcb_client_message_event_t ping{};
  ping.response_type = XCB_CLIENT_MESSAGE;
  ping.format = 32;
  ping.window = receiver_;
  ping.type = x_.atom("WM_PROTOCOLS");
  ping.data.data32[0] = x_.atom("_NET_WM_PING");
  ping.data.data32[1] = nextToken_;
  ping.data.data32[2] = receiver_;
  char event[32];
  static_assert(sizeof ping == sizeof event);
  std::memcpy(event, &ping, sizeof event);
  xcb_send_event(x_.raw(), 0, receiver_, XCB_EVENT_MASK_NO_EVENT, event);
  // Asked right after the ping: the keys before it went to the window that had the focus then.
  out_ = Ping{nextToken_++, serial_, xcb_get_input_focus(x_.raw()).sequence};
  xcb_flush(x_.raw());
}

void X11KeyReaderWatch::rest() {
  forgetPing();
  listen(false);
}

void X11KeyReaderWatch::forgetPing() {
  if (out_) xcb_discard_reply(x_.raw(), out_->focusQuestion);
  out_.reset();
}

void X11KeyReaderWatch::answered(const xcb_generic_event_t& event) {
  if (!out_ || (event.response_type & 0x7f) != XCB_CLIENT_MESSAGE) return;
  const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
  if (message.format != 32 || message.data.data32[1] != out_->token ||
      message.data.data32[0] != x_.atom("_NET_WM_PING")) {
    return;
  }
  const Ping ping = *out_;
  out_.reset();
  auto focus =
      x_.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_cookie_t{ping.focusQuestion});
  if (focus && focus->focus == focus_) {
    readUpTo_ = std::max(readUpTo_, ping.serial);
  } else {
    // The focus moved meanwhile: looked up again before the next ping.
    receiverKnown_ = false;
  }
}

void X11KeyReaderWatch::lookUpReceiver() {
  auto focus = x_.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(x_.raw()));
  const xcb_window_t window = focus ? focus->focus : static_cast<xcb_window_t>(XCB_NONE);
  if (receiverKnown_ && window == focus_) return;
  receiverKnown_ = focus != nullptr;
  ++focusEpoch_;
  focus_ = window;
  receiver_ = XCB_NONE;
  forgetPing();
  // With the focus following the pointer (or nowhere) no one window gets the keys.
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT) return;
  const xcb_atom_t protocols = x_.atom("WM_PROTOCOLS");
  const xcb_atom_t ping = x_.atom("_NET_WM_PING");
  for (xcb_window_t at = window; at != XCB_NONE && at != x_.root();) {
    auto property = x_.reply<xcb_get_property_reply_t>(
        xcb_get_property(x_.raw(), 0, at, protocols, XCB_ATOM_ATOM, 0, 64));
    if (property && property->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(property.get()));
      const int count = xcb_get_property_value_length(property.get()) / 4;
      if (std::find(atoms, atoms + count, ping) != atoms + count) {
        receiver_ = at;
        return;
      }
    }
    auto tree = x_.reply<xcb_query_tree_reply_t>(xcb_query_tree(x_.raw(), at));
    at = tree ? tree->parent : static_cast<xcb_window_t>(XCB_NONE);
  }
}

void X11KeyReaderWatch::listen(bool on) {
  if (on == listening_ || !x_.usable()) return;
  const std::uint32_t mask = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
  xcb_change_window_attributes(x_.raw(), x_.root(), XCB_CW_EVENT_MASK, &mask);
  listening_ = on;
}

}  // namespace quillane
