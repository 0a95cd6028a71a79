// Pointer and keyboard input on a wlroots compositor through its virtual pointer and virtual
// keyboard, with a keymap of the injector's own.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/device_warm_up.h"
#include "platform/phone_keys.h"
#include "platform/virtual_keymap.h"
#include "platform/wayland_client_backlog.h"
#include "platform/wayland_connection.h"
#include "platform/wlroots_desktop.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace quillane {
namespace {

// The first key after a keymap upload can be lost (seen with other virtual-keyboard clients on
// sway): a Shift press and release goes first, then a moment for the focused client to take the
// new keymap in.
constexpr std::chrono::milliseconds kKeymapSettleTime{100};

// Fewer than the keymap's keycodes, so that none of them takes another's key.
constexpr std::size_t kKeysGivenAhead = 200;

// Typing goes at the pace the compositor and the application with the keyboard take it. The
// compositor passes each key on to that application at once and drops an application whose
// socket fills up: keys sent as fast as they can be made (18,000 characters a second) outran a
// window that logs them and had it disconnected, and so did keys at a steady 6,000 a second once
// the machine was busy enough to leave that window half a second behind. So characters go in
// batches, each taken in by the compositor (a round trip) before the next, so that a batch
// reaches the application in one piece; every kBatchesPerBacklogCheck batches, typing waits while
// a client of the compositor has fallen behind reading (ClientBacklogLimit: a quarter of its
// socket's room, hundreds of characters; looked at again every kBacklogPoll); and batches go at
// no more than kCharactersPerSecond on average, fast enough that the longest text a phone may
// send (20,000 characters) is typed within its 5 s bound. Where the kernel does not tell how far
// the clients have read, that pace alone holds, and a late batch makes up no time with a burst.
// (Asking the kernel costs about a third of a millisecond on a desktop with a thousand sockets.)
constexpr std::size_t kCharactersPerBatch = 32;
constexpr std::size_t kCharactersPerSecond = 6000;
constexpr std::chrono::microseconds kBatchTime{1'000'000 * kCharactersPerBatch /
                                               kCharactersPerSecond};
constexpr std::size_t kBatchesPerBacklogCheck = 4;
constexpr std::chrono::milliseconds kBacklogPoll{5};

constexpr std::array<std::pair<unsigned, std::uint32_t>, 4> kModifierKeys{{
    {kModifierShift, VirtualKeymap::kShiftKeycode},
    {kModifierControl, VirtualKeymap::kControlKeycode},
    {kModifierAlt, VirtualKeymap::kAltKeycode},
    {kModifierCommand, VirtualKeymap::kSuperKeycode},
}};

// Waits while a client of the compositor at the other end of `socket` has more unread than
// `limit` allows and `mayGoOn` (when given) lets the typing go on: when it stops, so does the
// text, with the characters typed so far.
void waitForClients(int socket, const ClientBacklogLimit& limit,
                    const std::function<bool()>& mayGoOn) {
  for (;;) {
    const auto backlogs = readClientBacklogs(socket);
    if (!backlogs || !limit.exceeded(*backlogs) || (mayGoOn && !mayGoOn())) return;
    std::this_thread::sleep_for(kBacklogPoll);
  }
}

std::uint32_t milliseconds() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

class WlrootsInputInjector final : public InputInjector {
 public:
  WlrootsInputInjector(std::string socket, std::chrono::milliseconds replyTimeLimit)
      : socket_(std::move(socket)), replyTimeLimit_(replyTimeLimit) {}

  ~WlrootsInputInjector() override { disconnect(); }

  // While typing holds the lock, the answer of the last look stands; before the first look has
  // been answered, its holder is waited for.
  bool available() override {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
      if (looked_.load()) return reachable_.load();
      guard.lock();
    }
    return connected();
  }

  void movePointer(std::int32_t x, std::int32_t y) override {
    std::lock_guard guard(lock_);
    // The outputs as they are now: a monitor turned or moved since the last call counts.
    if (!connected() || !connection_->dispatchArrived()) return;
    // The layout's bounding box: absolute motion lands at the same fraction of it.
    std::int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const WaylandConnection::Output& output : connection_->outputs()) {
      left = std::min(left, output.x);
      top = std::min(top, output.y);
      right = std::max(right, output.x + output.width);
      bottom = std::max(bottom, output.y + output.height);
    }
    if (left >= right || top >= bottom) return;
    const auto along = [](std::int32_t value, std::int32_t low, std::int32_t high) {
      return static_cast<std::uint32_t>(std::clamp(value, low, high - 1) - low);
    };
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer_, milliseconds(), along(x, left, right), along(y, top, bottom),
        static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top));
    zwlr_virtual_pointer_v1_frame(pointer_);
    connection_->roundtrip();
  }

  void pressButton(PointerButton button, bool down) override {
    std::lock_guard guard(lock_);
    if (!connected()) return;
    zwlr_virtual_pointer_v1_button(
        pointer_, milliseconds(), button == PointerButton::left ? BTN_LEFT : BTN_RIGHT,
        down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    connection_->roundtrip();
  }

  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    std::lock_guard guard(lock_);
    if (!connected()) return;
    scroll(WL_POINTER_AXIS_VERTICAL_SCROLL, deltaY);
    scroll(WL_POINTER_AXIS_HORIZONTAL_SCROLL, deltaX);
    connection_->roundtrip();
  }

  void holdModifiers(unsigned modifiers, bool down) override {
    std::lock_guard guard(lock_);
    if (!connected()) return;
    setModifiers(modifiers, down);
    connection_->roundtrip();
  }

  bool pressKey(std::uint16_t virtualKeyCode, unsigned modifiers) override {
    const std::optional<PhoneKey> key = phoneKeyForVirtualKeyCode(virtualKeyCode);
    if (!key) return false;
    std::lock_guard guard(lock_);
    if (!connected()) return true;
    const std::uint32_t keycode = keymap_.keycodeFor(key->keysym);
    if (!uploadKeymapIfChanged()) return true;
    setModifiers(modifiers, true);
    tap(keycode);
    setModifiers(modifiers, false);
    connection_->roundtrip();
    return true;
  }

  std::size_t typeText(const std::u32string& codePoints,
                       const std::function<bool()>& mayGoOn) override {
    std::lock_guard guard(lock_);
    if (!connected()) return 0;
    // The text's first kKeysGivenAhead different characters get their keys before the first is
    // typed, so that a text of no more kinds of characters needs one keymap however long it is;
    // beyond them, each character the keymap lacks changes it again.
    std::set<std::uint32_t> givenAhead;
    for (const char32_t codePoint : codePoints) {
      if (givenAhead.size() == kKeysGivenAhead) break;
      const auto keysym = keysymForCodePoint(codePoint);
      if (keysym && givenAhead.insert(*keysym).second) keymap_.keycodeFor(*keysym);
    }
    const int socket = wl_display_get_fd(connection_->display());
    std::optional<ClientBacklogLimit> backlogLimit;
    if (const auto atStart = readClientBacklogs(socket)) backlogLimit.emplace(*atStart);
    std::size_t inBatch = 0;
    std::size_t batches = 0;
    auto batchDue = std::chrono::steady_clock::now();
    // A compositor gone part way takes no more keys: what was typed is counted.
    const auto goOn = [&] { return !connection_->broken() && (!mayGoOn || mayGoOn()); };
    const std::size_t done = typeCodePoints(codePoints, goOn, [&](char32_t, std::uint32_t keysym) {
      const std::uint32_t keycode = keymap_.keycodeFor(keysym);
      if (!uploadKeymapIfChanged()) return;
      tap(keycode);
      if (++inBatch < kCharactersPerBatch) return;
      inBatch = 0;
      if (!connection_->roundtrip()) return;
      if (!backlogLimit) {
        batchDue = std::max(batchDue + kBatchTime, std::chrono::steady_clock::now());
      } else {
        if (++batches % kBatchesPerBacklogCheck == 0) {
          waitForClients(socket, *backlogLimit, mayGoOn);
        }
        batchDue += kBatchTime;
      }
      std::this_thread::sleep_until(batchDue);
    });
    connection_->roundtrip();
    return done;
  }

 private:
  bool connected() {
    if (connection_ && !connection_->broken()) return true;
    disconnect();
    connection_ = WaylandConnection::open(socket_, replyTimeLimit_);
    if (connection_) {
      seat_ = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 1));
      pointers_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
          connection_->bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
      keyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
          connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    if (!seat_ || !pointers_ || !keyboards_) {
      disconnect();
      reachable_ = false;
      looked_ = true;
      return false;
    }
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointers_, seat_);
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboards_, seat_);
    keymap_ = VirtualKeymap();
    reachable_ = uploadKeymapIfChanged();
    looked_ = true;
    if (!reachable_) disconnect();
    return reachable_;
  }

  void disconnect() {
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointers_) zwlr_virtual_pointer_manager_v1_destroy(pointers_);
    if (keyboards_) zwp_virtual_keyboard_manager_v1_destroy(keyboards_);
    if (seat_) wl_seat_destroy(seat_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    pointers_ = nullptr;
    keyboards_ = nullptr;
    seat_ = nullptr;
    if (connection_) connection_->flush();
    connection_.reset();
  }

  // Hands the keymap to the compositor when it changed, then warms the keyboard up; false when
  // the connection failed.
  bool uploadKeymapIfChanged() {
    if (!keymap_.changed()) return true;
    const std::string text = keymap_.text();
    const int fd = memfd_create("quillane-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // The compositor reads the keymap as a string: its size counts the closing NUL.
    const std::size_t size = text.size() + 1;
    bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (written) {
      void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      written = map != MAP_FAILED;
      if (written) {
        std::memcpy(map, text.c_str(), size);
        munmap(map, size);
      }
    }
    if (written) {
      zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                     static_cast<std::uint32_t>(size));
    }
    close(fd);
    if (!written) return false;
    // Each keymap is a new keyboard to the compositor, warmed up before its first key.
    bool delivered = false;
    DeviceWarmUp(kKeymapSettleTime).beforeFirstEvent([&] {
      tap(VirtualKeymap::kShiftKeycode);
      delivered = connection_->roundtrip();
    });
    return delivered;
  }

  // Presses and releases the key of the xkb keycode.
  void tap(std::uint32_t keycode) {
    zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), keycode - 8,
                                WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), keycode - 8,
                                WL_KEYBOARD_KEY_STATE_RELEASED);
  }

  // Presses or releases the keys of the modifiers and tells the compositor the modifiers held.
  void setModifiers(unsigned modifiers, bool down) {
    if (modifiers == 0) return;
    for (const auto& [bit, keycode] : kModifierKeys) {
      if (modifiers & bit) {
        zwp_virtual_keyboard_v1_key(
            keyboard_, milliseconds(), keycode - 8,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
      }
    }
    held_ = down ? held_ | modifiers : held_ & ~modifiers;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, VirtualKeymap::modifierMask(held_), 0, 0, 0);
  }

  void scroll(std::uint32_t axis, std::int32_t pixels) {
    if (pixels == 0) return;
    const std::int32_t clicks = wheelClicks(pixels);
    // Positive pixels go up or left; positive Wayland steps go down or right.
    const std::int32_t steps = pixels > 0 ? -clicks : clicks;
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, milliseconds(), axis,
                                          wl_fixed_from_int(steps * 15), steps);
    zwlr_virtual_pointer_v1_frame(pointer_);
  }

  const std::string socket_;
  const std::chrono::milliseconds replyTimeLimit_;
  std::atomic<bool> reachable_{false};
  // Whether connecting was tried yet.
  std::atomic<bool> looked_{false};
  std::mutex lock_;  // guards everything below
  std::unique_ptr<WaylandConnection> connection_;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  VirtualKeymap keymap_;
  unsigned held_ = 0;
};

}  // namespace

std::unique_ptr<InputInjector> makeWlrootsInputInjector(const std::string& socket,
                                                        std::chrono::milliseconds replyTimeLimit) {
  return std::make_unique<WlrootsInputInjector>(socket, replyTimeLimit);
}

}  // namespace quillane
