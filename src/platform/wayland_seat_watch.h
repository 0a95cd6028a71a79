#pragma once
// The seat of a Wayland compositor as its clients see it: whether it offers a pointer or a
// keyboard now, and a wait until it does. A compositor announces a new input device (a remote
// desktop session's virtual pointer or keyboard, where no other is plugged in) by changing its
// seat's capabilities; every client gets that change, then takes the device in. This watch is
// one more such client, so a change it has seen has been sent to the others. Not thread-safe.
//
//   auto seat = WaylandSeatWatch::open(socket, std::chrono::seconds(5));
//   const bool had = !seat || seat->offers(WaylandSeatWatch::Device::pointer);
//   makeVirtualPointer();
//   if (!had) seat->waitFor(WaylandSeatWatch::Device::pointer);
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct wl_seat;

namespace quillane {

class WaylandConnection;

class WaylandSeatWatch {
 public:
  enum class Device { pointer, keyboard };

  // Connects to the compositor at `socket` (a name in XDG_RUNTIME_DIR or a path; WAYLAND_DISPLAY
  // when empty) and reads its seat's capabilities; none when it cannot be reached, has no seat
  // or does not answer within `waitLimit`, which also bounds `waitFor`.
  static std::unique_ptr<WaylandSeatWatch> open(const std::string& socket,
                                                std::chrono::milliseconds waitLimit);
  ~WaylandSeatWatch();
  WaylandSeatWatch(const WaylandSeatWatch&) = delete;
  WaylandSeatWatch& operator=(const WaylandSeatWatch&) = delete;

  // Whether the seat offered `device` when last heard from.
  bool offers(Device device) const;
  // Waits until the seat offers `device`, at most the wait limit; false when it did not.
  bool waitFor(Device device);

  // The seat's listener, kept out of this header.
  struct Events;

 private:
  WaylandSeatWatch() = default;

  std::unique_ptr<WaylandConnection> connection_;
  wl_seat* seat_ = nullptr;
  std::uint32_t capabilities_ = 0;
};

}  // namespace quillane
