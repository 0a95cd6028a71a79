#pragma once
// One connection to an X server through xcb, shared by the X11 backends of this folder (each
// backend opens its own): the default screen, the extensions it offers, interned atoms and
// replies awaited with a time limit, so that a server that stops answering ends the connection
// instead of blocking its caller for ever. Only files of this folder include this header.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillane {

// A reply or error that xcb allocated, freed with free().
struct XcbFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XcbPointer = std::unique_ptr<T, XcbFree>;

class X11Connection {
 public:
  // The longest wait for one reply; a server silent for longer counts as gone.
  static constexpr std::chrono::milliseconds kReplyTimeLimit{3000};

  // Connects to `displayName`, or to the display in DISPLAY when it is empty. Null when the
  // display cannot be reached; `failure` then says why. Replies are awaited for at most
  // `replyTimeLimit`.
  static std::unique_ptr<X11Connection> open(
      const std::string& displayName, std::string* failure = nullptr,
      std::chrono::milliseconds replyTimeLimit = kReplyTimeLimit);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* raw() const { return connection_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  // False once the server closed the connection, sent garbage or let a reply time out.
  bool usable() const;

  // Whether the server offers the extension (asked once per extension and connection).
  bool hasExtension(xcb_extension_t& extension);
  // The atom of `name`, interned once per connection; XCB_ATOM_NONE when the server fails.
  xcb_atom_t atom(std::string_view name);

  // Waits for the reply to the request numbered `sequence` (flushing first). Null when the
  // server answered with an error (kept in `error` when given) or did not answer in time.
  void* awaitReply(unsigned int sequence, xcb_generic_error_t** error = nullptr);
  template <class Reply, class Cookie>
  XcbPointer<Reply> reply(Cookie cookie, xcb_generic_error_t** error = nullptr) {
    return XcbPointer<Reply>(static_cast<Reply*>(awaitReply(cookie.sequence, error)));
  }
  // Waits for the outcome of a checked request without a reply: true when it succeeded.
  bool check(xcb_void_cookie_t cookie);
  // A round trip: every request sent before it has been handled when it returns true.
  bool sync();
  // Events that arrive are handed to `reader` (when set) before they are dropped; nothing else
  // reads the events of a connection.
  void readEventsWith(std::function<void(const xcb_generic_event_t&)> reader) {
    eventReader_ = std::move(reader);
  }
  // Hands on and drops the events the connection has read so far, without waiting for any.
  void dropQueuedEvents();
  // Reads and hands on what the server has sent, waiting up to `wait` for something to arrive.
  void readEvents(std::chrono::milliseconds wait);

 private:
  X11Connection(xcb_connection_t* connection, xcb_screen_t* screen,
                std::chrono::milliseconds replyTimeLimit)
      : connection_(connection), screen_(screen), replyTimeLimit_(replyTimeLimit) {}

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  const std::chrono::milliseconds replyTimeLimit_;
  bool timedOut_ = false;
  std::function<void(const xcb_generic_event_t&)> eventReader_;
  std::mutex atomsLock_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

}  // namespace quillane
