#pragma once
// Tells when the window that gets the keyboard's keys has read the keys typed so far, where that
// window answers the window manager's ping (_NET_WM_PING, which GTK, Qt and browsers answer): a
// client answers a ping when it reads it, after every event that reached it before, and
// translates a key when it reads it. A ping goes to the window that has the focus (or the first
// of its parents that takes pings); its answer comes back to the root window, where this watch
// listens while a ping is out. When the focus has moved to another window, keys marked before
// the move are never counted as read: only time can tell for them. Only files of this folder
// include this header.
//
//   X11KeyReaderWatch watch(connection);
//   watch.begin();
//   const auto mark = watch.mark();  ... type a key ...
//   watch.ask();                                   // a ping that follows the key
//   while (!watch.hasRead(mark)) connection.readEvents(10ms);
//   watch.rest();                                  // at the end of a call: stops listening
//
// Not thread-safe: the injector calls it under its lock.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

#include "platform/x11_connection.h"

namespace quillane {

class X11KeyReaderWatch {
 public:
  // Keys typed up to a point, and to which window (by when the focus last moved).
  struct Mark {
    std::uint64_t serial = 0;
    std::uint64_t focusEpoch = 0;
  };

  // Hands the connection's events to this watch; the connection outlives it.
  explicit X11KeyReaderWatch(X11Connection& x);
  ~X11KeyReaderWatch();
  X11KeyReaderWatch(const X11KeyReaderWatch&) = delete;
  X11KeyReaderWatch& operator=(const X11KeyReaderWatch&) = delete;

  // Looks at which window has the focus now; called before the keys of a call are typed.
  void begin() { lookUpReceiver(); }
  // A mark for a key typed before the next ask: a ping that ask sends covers it.
  Mark mark() { return {++serial_, focusEpoch_}; }
  // Whether the window has answered a ping sent after the keys of `mark`.
  bool hasRead(const Mark& mark) const {
    return mark.focusEpoch == focusEpoch_ && mark.serial <= readUpTo_;
  }
  // Sends a ping that follows every mark so far, unless one is out already, nothing is unread
  // or the window with the focus takes no pings.
  void ask();
  // Stops listening for answers until the next ask (a ping out then counts as unanswered).
  void rest();

 private:
  struct Ping {
    std::uint32_t token;
    std::uint64_t serial;
    // Asked after the ping: the focus then, which must still be the pinged window's.
    unsigned int focusQuestion;
  };

  void answered(const xcb_generic_event_t& event);
  void forgetPing();
  // Looks up the window that gets the keys and whether it takes pings; a window other than the
  // last one begins a new focus epoch.
  void lookUpReceiver();
  void listen(bool on);

  X11Connection& x_;
  std::uint64_t serial_ = 0;
  std::uint64_t readUpTo_ = 0;
  std::uint64_t focusEpoch_ = 0;
  xcb_window_t focus_ = XCB_NONE;     // the focus the receiver was found for
  xcb_window_t receiver_ = XCB_NONE;  // the window that takes pings, none when it has none
  bool receiverKnown_ = false;
  std::optional<Ping> out_;
  std::uint32_t nextToken_;
  bool listening_ = false;
};

}  // namespace quillane
