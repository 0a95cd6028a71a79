// A Wayland client connection whose waits end after a time limit.
#include "platform/wayland_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace quillane {
namespace {

constexpr std::uint32_t kOutputVersion = 2;
constexpr std::uint32_t kXdgOutputManagerVersion = 3;

void outputGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                    std::int32_t, std::int32_t, const char*, const char*, std::int32_t transform) {
  auto* output = static_cast<WaylandConnection::Output*>(data);
  // The position stands until xdg-output tells the logical one.
  if (!output->logicalSizeKnown) {
    output->x = x;
    output->y = y;
  }
  output->transform = outputTransformOf(static_cast<std::uint32_t>(transform));
}

void outputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                std::int32_t height, std::int32_t) {
  auto* output = static_cast<WaylandConnection::Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    output->modeWidth = width;
    output->modeHeight = height;
  }
}

void outputScale(void* data, wl_output*, std::int32_t scale) {
  static_cast<WaylandConnection::Output*>(data)->scale = std::max(scale, 1);
}

// Without xdg-output the size in the layout is the mode turned and scaled as the compositor
// lays the output out.
void outputDone(void* data, wl_output*) {
  auto* output = static_cast<WaylandConnection::Output*>(data);
  if (output->logicalSizeKnown) return;
  const auto [width, height] =
      uprightSize(output->transform, output->modeWidth, output->modeHeight);
  output->width = width / output->scale;
  output->height = height / output->scale;
}

const wl_output_listener kOutputListener = {
    .geometry = outputGeometry,
    .mode = outputMode,
    .done = outputDone,
    .scale = outputScale,
};

void xdgOutputPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* output = static_cast<WaylandConnection::Output*>(data);
  output->x = x;
  output->y = y;
}

void xdgOutputSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* output = static_cast<WaylandConnection::Output*>(data);
  output->width = width;
  output->height = height;
  output->logicalSizeKnown = true;
}

void xdgOutputDone(void*, zxdg_output_v1*) {}

void xdgOutputName(void* data, zxdg_output_v1*, const char* name) {
  static_cast<WaylandConnection::Output*>(data)->name = name;
}

void xdgOutputDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgOutputListener = {
    .logical_position = xdgOutputPosition,
    .logical_size = xdgOutputSize,
    .done = xdgOutputDone,
    .name = xdgOutputName,
    .description = xdgOutputDescription,
};

void syncDone(void* data, wl_callback* callback, std::uint32_t) {
  *static_cast<bool*>(data) = true;
  wl_callback_destroy(callback);
}

const wl_callback_listener kSyncListener = {.done = syncDone};

}  // namespace

double WaylandConnection::Output::pixelsPerPoint() const {
  const std::int32_t uprightWidth = uprightSize(transform, modeWidth, modeHeight).first;
  if (uprightWidth <= 0 || width <= 0) return scale;
  return static_cast<double>(uprightWidth) / width;
}

struct WaylandConnection::RegistryEvents {
  static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    self->globals_.push_back(Global{name, interface, version});
    if (std::strcmp(interface, wl_output_interface.name) == 0) self->addOutput(name, version);
  }
  static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
    static_cast<WaylandConnection*>(data)->removeGlobal(name);
  }
};

std::unique_ptr<WaylandConnection> WaylandConnection::open(
    const std::string& socket, std::chrono::milliseconds replyTimeLimit) {
  wl_display* display = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  if (!display) return nullptr;
  std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display, replyTimeLimit));
  static const wl_registry_listener registryListener = {
      .global = RegistryEvents::global,
      .global_remove = RegistryEvents::globalRemove,
  };
  connection->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(connection->registry_, &registryListener, connection.get());
  if (!connection->roundtrip()) return nullptr;
  // The xdg-output manager names the outputs announced so far and those that come later.
  connection->xdgOutputs_ = static_cast<zxdg_output_manager_v1*>(
      connection->bind(&zxdg_output_manager_v1_interface, kXdgOutputManagerVersion));
  for (Output& output : connection->outputs_) connection->describeOutput(output);
  if (!connection->roundtrip()) return nullptr;
  return connection;
}

WaylandConnection::WaylandConnection(wl_display* display, std::chrono::milliseconds replyTimeLimit)
    : display_(display), replyTimeLimit_(replyTimeLimit) {}

WaylandConnection::~WaylandConnection() {
  for (Output& output : outputs_) {
    if (output.xdgOutput) zxdg_output_v1_destroy(output.xdgOutput);
    wl_output_destroy(output.output);
  }
  if (xdgOutputs_) zxdg_output_manager_v1_destroy(xdgOutputs_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

bool WaylandConnection::offers(const char* interface) const {
  return std::any_of(globals_.begin(), globals_.end(),
                     [&](const Global& global) { return global.interface == interface; });
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t maxVersion) {
  for (const Global& global : globals_) {
    if (global.interface == interface->name) {
      return wl_registry_bind(registry_, global.name, interface,
                              std::min(global.version, maxVersion));
    }
  }
  return nullptr;
}

const WaylandConnection::Output* WaylandConnection::output(std::uint32_t globalName) const {
  const auto found = std::find_if(outputs_.begin(), outputs_.end(), [&](const Output& output) {
    return output.globalName == globalName;
  });
  return found == outputs_.end() ? nullptr : &*found;
}

void WaylandConnection::addOutput(std::uint32_t name, std::uint32_t version) {
  Output& output = outputs_.emplace_back();
  output.globalName = name;
  output.output = static_cast<wl_output*>(
      wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, kOutputVersion)));
  wl_output_add_listener(output.output, &kOutputListener, &output);
  describeOutput(output);
}

void WaylandConnection::describeOutput(Output& output) {
  if (!xdgOutputs_ || output.xdgOutput) return;
  output.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputs_, output.output);
  zxdg_output_v1_add_listener(output.xdgOutput, &kXdgOutputListener, &output);
}

void WaylandConnection::removeGlobal(std::uint32_t name) {
  std::erase_if(globals_, [&](const Global& global) { return global.name == name; });
  std::erase_if(outputs_, [&](Output& output) {
    if (output.globalName != name) return false;
    if (output.xdgOutput) zxdg_output_v1_destroy(output.xdgOutput);
    wl_output_destroy(output.output);
    return true;
  });
}

bool WaylandConnection::flush() {
  if (broken_) return false;
  while (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) return !(broken_ = true);
    pollfd writable{wl_display_get_fd(display_), POLLOUT, 0};
    if (poll(&writable, 1, static_cast<int>(replyTimeLimit_.count())) <= 0) {
      return !(broken_ = true);
    }
  }
  return true;
}

bool WaylandConnection::dispatchArrived() {
  if (!flush()) return false;
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return !(broken_ = true);
  }
  pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
  if (poll(&readable, 1, 0) > 0) {
    if (wl_display_read_events(display_) < 0) return !(broken_ = true);
  } else {
    wl_display_cancel_read(display_);
  }
  if (wl_display_dispatch_pending(display_) < 0) return !(broken_ = true);
  return true;
}

bool WaylandConnection::roundtrip() {
  if (broken_) return false;
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &kSyncListener, &done);
  if (dispatchUntil([&] { return done; })) return true;
  // The callback is gone with the broken connection's proxies only if it fired.
  if (!done) wl_callback_destroy(callback);
  return false;
}

bool WaylandConnection::dispatchUntil(const std::function<bool()>& done) {
  if (broken_) return false;
  const auto deadline = std::chrono::steady_clock::now() + replyTimeLimit_;
  while (true) {
    if (wl_display_dispatch_pending(display_) < 0) break;
    if (done()) return true;
    if (wl_display_prepare_read(display_) != 0) continue;
    if (!flush()) {
      wl_display_cancel_read(display_);
      return false;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display_);
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    if (wl_display_read_events(display_) < 0) break;
  }
  broken_ = true;
  return false;
}

}  // namespace quillane
