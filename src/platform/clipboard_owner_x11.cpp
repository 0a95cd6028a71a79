#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clipboard_owner.h"

namespace quillane {
namespace {

// Forms larger than this go in increments of this size (ICCCM's INCR), well within the
// request size of servers without big requests.
constexpr std::size_t kIncrementBytes = 256 * 1024;
// An incremental transfer whose reader has not asked for more within this time is dropped.
constexpr auto kStaleTransfer = std::chrono::seconds(30);

struct XcbFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// What this process offers while it owns the clipboard.
struct Offered {
  xcb_atom_t target;
  std::shared_ptr<const Bytes> data;
};

struct IncrementalTransfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t target;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  std::chrono::steady_clock::time_point lastActivity;
};

// One connection to the display and the clipboard state served over it; used by the owner's
// thread only.
class ClipboardConnection {
 public:
  ~ClipboardConnection() {
    if (connection_) xcb_disconnect(connection_);
  }

  bool connect() {
    int screenNumber = 0;
    connection_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection_)) return false;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    clipboard_ = intern("CLIPBOARD");
    targets_ = intern("TARGETS");
    timestamp_ = intern("TIMESTAMP");
    incr_ = intern("INCR");
    timeProperty_ = intern("QUILLANE_CLIPBOARD_TIME");
    const std::size_t maxRequestBytes =
        static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4;
    chunkBytes_ = std::min(kIncrementBytes, maxRequestBytes - 64);
    return !xcb_connection_has_error(connection_) && clipboard_ != XCB_NONE;
  }

  int fd() const { return xcb_get_file_descriptor(connection_); }
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }
  bool hasTransfers() const { return !transfers_.empty(); }

  // Takes the clipboard for these forms; true when the server confirms this window owns it.
  bool take(const std::vector<ClipboardOwner::Target>& targets) {
    std::vector<Offered> offered;
    for (const auto& target : targets) {
      const xcb_atom_t atom = intern(target.name);
      if (atom == XCB_NONE) return false;
      offered.push_back({atom, std::make_shared<const Bytes>(target.data)});
    }
    const auto time = serverTime();
    if (!time) return false;
    xcb_set_selection_owner(connection_, window_, clipboard_, *time);
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
    if (!owner || owner->owner != window_) return false;
    offered_ = std::move(offered);
    ownedSince_ = *time;
    owned_ = true;
    return true;
  }

  // Handles every event that has arrived.
  void drain() {
    while (auto* event = xcb_poll_for_event(connection_)) {
      handle(event);
      std::free(event);
    }
    const auto now = std::chrono::steady_clock::now();
    transfers_.remove_if(
        [&](const IncrementalTransfer& t) { return now - t.lastActivity > kStaleTransfer; });
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t intern(const std::string& name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // A timestamp from the server, as ICCCM asks of a selection owner: the time of a property
  // change on our own window.
  std::optional<xcb_timestamp_t> serverTime() {
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, timeProperty_, XCB_ATOM_STRING,
                        8, 0, nullptr);
    xcb_flush(connection_);
    while (auto* event = xcb_wait_for_event(connection_)) {
      std::optional<xcb_timestamp_t> time;
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->window == window_ && notify->atom == timeProperty_) time = notify->time;
      }
      if (!time) handle(event);
      std::free(event);
      if (time) return time;
    }
    return std::nullopt;
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (clear->selection == clipboard_) {
          // Another program copied something: what we offered is no longer asked for.
          owned_ = false;
          offered_.clear();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        continueTransfer(*reinterpret_cast<xcb_property_notify_event_t*>(event));
        break;
      default:
        break;  // errors of requestors that went away, and events we did not ask for
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    // Obsolete clients name no property: the target is used instead.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool served = false;
    if (owned_ && request.owner == window_ && request.selection == clipboard_ &&
        (request.time == XCB_CURRENT_TIME || request.time >= ownedSince_)) {
      served = serve(request.requestor, property, request.target);
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : XCB_NONE;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
  }

  bool serve(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    if (target == targets_) {
      std::vector<xcb_atom_t> atoms{targets_, timestamp_};
      for (const auto& offered : offered_) atoms.push_back(offered.target);
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM,
                          32, static_cast<std::uint32_t>(atoms.size()), atoms.data());
      return true;
    }
    if (target == timestamp_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER,
                          32, 1, &ownedSince_);
      return true;
    }
    const auto found = std::find_if(offered_.begin(), offered_.end(),
                                    [&](const Offered& o) { return o.target == target; });
    if (found == offered_.end()) return false;
    const Bytes& data = *found->data;
    if (data.size() <= chunkBytes_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                          static_cast<std::uint32_t>(data.size()), data.data());
      return true;
    }
    // Too large for one request: announce the size, then hand out a piece each time the
    // reader deletes the property.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &events);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1,
                        &size);
    transfers_.push_back(
        {requestor, property, target, found->data, 0, std::chrono::steady_clock::now()});
    return true;
  }

  void continueTransfer(const xcb_property_notify_event_t& notify) {
    if (notify.state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != notify.window || it->property != notify.atom) continue;
      const std::size_t count = std::min(chunkBytes_, it->data->size() - it->offset);
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, it->requestor, it->property,
                          it->target, 8, static_cast<std::uint32_t>(count),
                          it->data->data() + it->offset);
      it->offset += count;
      it->lastActivity = std::chrono::steady_clock::now();
      // The empty piece ends the transfer.
      if (count == 0) transfers_.erase(it);
      return;
    }
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, timestamp_ = XCB_NONE, incr_ = XCB_NONE,
             timeProperty_ = XCB_NONE;
  std::size_t chunkBytes_ = kIncrementBytes;
  bool owned_ = false;
  xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
  std::vector<Offered> offered_;
  std::list<IncrementalTransfer> transfers_;
};

class X11ClipboardOwner final : public ClipboardOwner {
 public:
  X11ClipboardOwner() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~X11ClipboardOwner() override {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  bool offer(std::vector<Target> targets, std::chrono::milliseconds wait) override {
    std::unique_lock guard(lock_);
    if (wakeFd_ < 0 || stopping_) return false;
    if (!running_) {
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::thread([this] { run(); });
    }
    const std::uint64_t serial = ++requested_;
    pending_ = std::move(targets);
    wake();
    answeredChanged_.wait_for(guard, wait, [&] { return answered_ >= serial; });
    return answered_ >= serial && answer_;
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void publish(std::uint64_t serial, bool answer) {
    std::lock_guard guard(lock_);
    if (serial > answered_) {
      answered_ = serial;
      answer_ = answer;
    }
    answeredChanged_.notify_all();
  }

  void run() {
    ClipboardConnection connection;
    const bool connected = connection.connect();
    while (connected && !connection.broken()) {
      std::optional<std::vector<Target>> pending;
      std::uint64_t serial = 0;
      {
        std::lock_guard guard(lock_);
        if (stopping_) break;
        pending = std::exchange(pending_, std::nullopt);
        serial = requested_;
      }
      if (pending) publish(serial, connection.take(*pending));
      connection.drain();

      pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int timeout = connection.hasTransfers() ? 1000 : -1;
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
      }
    }
    // Without a display (or once it went away) every waiting offer is told no; the next offer
    // connects again.
    std::lock_guard guard(lock_);
    running_ = false;
    pending_.reset();
    if (requested_ > answered_) {
      answered_ = requested_;
      answer_ = false;
    }
    answeredChanged_.notify_all();
  }

  const int wakeFd_;
  std::mutex lock_;
  std::condition_variable answeredChanged_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  bool answer_ = false;
  std::optional<std::vector<Target>> pending_;
};

}  // namespace

std::shared_ptr<ClipboardOwner> makeClipboardOwner() {
  return std::make_shared<X11ClipboardOwner>();
}

}  // namespace quillane
