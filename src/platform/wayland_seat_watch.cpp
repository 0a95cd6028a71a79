// The seat's capabilities through a client connection of its own.
#include "platform/wayland_seat_watch.h"

#include <wayland-client.h>

#include "platform/wayland_connection.h"

namespace quillane {
namespace {

constexpr std::uint32_t kSeatVersion = 5;

std::uint32_t capabilityOf(WaylandSeatWatch::Device device) {
  return device == WaylandSeatWatch::Device::pointer ? WL_SEAT_CAPABILITY_POINTER
                                                     : WL_SEAT_CAPABILITY_KEYBOARD;
}

}  // namespace

struct WaylandSeatWatch::Events {
  static void capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    static_cast<WaylandSeatWatch*>(data)->capabilities_ = capabilities;
  }
  static void name(void*, wl_seat*, const char*) {}
};

std::unique_ptr<WaylandSeatWatch> WaylandSeatWatch::open(const std::string& socket,
                                                         std::chrono::milliseconds waitLimit) {
  std::unique_ptr<WaylandSeatWatch> watch(new WaylandSeatWatch());
  watch->connection_ = WaylandConnection::open(socket, waitLimit);
  if (!watch->connection_) return nullptr;
  watch->seat_ = static_cast<wl_seat*>(watch->connection_->bind(&wl_seat_interface, kSeatVersion));
  if (!watch->seat_) return nullptr;
  static const wl_seat_listener listener = {.capabilities = Events::capabilities,
                                            .name = Events::name};
  wl_seat_add_listener(watch->seat_, &listener, watch.get());
  if (!watch->connection_->roundtrip()) return nullptr;
  return watch;
}

WaylandSeatWatch::~WaylandSeatWatch() {
  if (seat_) wl_seat_destroy(seat_);
}

bool WaylandSeatWatch::offers(Device device) const {
  return (capabilities_ & capabilityOf(device)) != 0;
}

bool WaylandSeatWatch::waitFor(Device device) {
  return connection_->dispatchUntil([&] { return offers(device); });
}

}  // namespace quillane
