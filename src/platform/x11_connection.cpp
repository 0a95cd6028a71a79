#include "platform/x11_connection.h"

#include <poll.h>
#include <xcb/xcbext.h>

namespace quillane {

std::unique_ptr<X11Connection> X11Connection::open(const std::string& displayName,
                                                   std::string* failure,
                                                   std::chrono::milliseconds replyTimeLimit) {
  int screenNumber = 0;
  xcb_connection_t* connection =
      xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (const int error = xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    if (failure) {
      *failure = error == XCB_CONN_CLOSED_PARSE_ERR ? "no X display is set"
                                                    : "the X display cannot be reached";
    }
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(connection);
    if (failure) *failure = "the X display has no such screen";
    return nullptr;
  }
  return std::unique_ptr<X11Connection>(
      new X11Connection(connection, screens.data, replyTimeLimit));
}

X11Connection::~X11Connection() { xcb_disconnect(connection_); }

bool X11Connection::usable() const {
  return !timedOut_ && xcb_connection_has_error(connection_) == 0;
}

bool X11Connection::hasExtension(xcb_extension_t& extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, &extension);
  return data && data->present;
}

xcb_atom_t X11Connection::atom(std::string_view name) {
  std::string key(name);
  {
    std::lock_guard guard(atomsLock_);
    if (auto found = atoms_.find(key); found != atoms_.end()) return found->second;
  }
  auto answer = reply<xcb_intern_atom_reply_t>(
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data()));
  if (!answer) return XCB_ATOM_NONE;
  std::lock_guard guard(atomsLock_);
  atoms_[key] = answer->atom;
  return answer->atom;
}

void* X11Connection::awaitReply(unsigned int sequence, xcb_generic_error_t** error) {
  if (error) *error = nullptr;
  if (!usable() || xcb_flush(connection_) <= 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + replyTimeLimit_;
  for (;;) {
    void* answer = nullptr;
    xcb_generic_error_t* failure = nullptr;
    // Reads what the server has sent without blocking; 1 once the request is settled.
    if (xcb_poll_for_reply(connection_, sequence, &answer, &failure)) {
      if (failure) {
        if (error) {
          *error = failure;
        } else {
          std::free(failure);
        }
      }
      return answer;
    }
    if (xcb_connection_has_error(connection_)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      return nullptr;
    }
    pollfd descriptor{.fd = xcb_get_file_descriptor(connection_), .events = POLLIN, .revents = 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()));
  }
}

bool X11Connection::check(xcb_void_cookie_t cookie) {
  // A checked request has no reply: a round trip after it settles whether it failed.
  if (!sync()) return false;
  xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
  if (!error) return true;
  std::free(error);
  return false;
}

bool X11Connection::sync() {
  const bool answered =
      reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_)) != nullptr;
  dropQueuedEvents();
  return answered;
}

void X11Connection::dropQueuedEvents() {
  // Events and errors of unchecked requests that nobody reads (MappingNotify reaches every
  // client) would otherwise pile up in the connection's queue.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
    if (eventReader_) eventReader_(*event);
    std::free(event);
  }
}

void X11Connection::readEvents(std::chrono::milliseconds wait) {
  if (!usable() || xcb_flush(connection_) <= 0) return;
  dropQueuedEvents();
  pollfd descriptor{.fd = xcb_get_file_descriptor(connection_), .events = POLLIN, .revents = 0};
  if (::poll(&descriptor, 1, static_cast<int>(wait.count())) > 0) {
    // Reads from the socket what has come, then hands it on.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if (eventReader_) eventReader_(*event);
      std::free(event);
    }
  }
}

}  // namespace quillane
