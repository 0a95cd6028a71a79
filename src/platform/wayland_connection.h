#pragma once
// One client connection to a Wayland compositor: its globals, its outputs (with their xdg-output
// names and logical places) and waits for replies that give up after a time limit. Not
// thread-safe: its owner serialises the calls. Once a call fails (the compositor went away,
// raised a protocol error or did not answer in time) the connection is broken for good and its
// owner opens a new one.
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/output_transform.h"

struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace quillane {

class WaylandConnection {
 public:
  struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
  };

  struct Output {
    std::uint32_t globalName = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdgOutput = nullptr;
    std::string name;
    // Logical place in the layout (xdg-output), else the wl_output position and its mode turned
    // by the transform and divided by the scale.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool logicalSizeKnown = false;
    // How the output's pixels (its mode, and screencopy's buffers) lie relative to the layout.
    OutputTransform transform = OutputTransform::normal;
    std::int32_t scale = 1;
    std::int32_t modeWidth = 0;
    std::int32_t modeHeight = 0;

    // The output's pixels per point of the layout: its mode, turned upright, over its logical
    // size, fractional scales included (wl_output tells only whole ones); `scale` when either
    // is unknown.
    double pixelsPerPoint() const;
  };

  // Connects to `socket` (see wlroots_desktop.h) and reads its globals and outputs; null when
  // the compositor cannot be reached or does not answer within `replyTimeLimit`.
  static std::unique_ptr<WaylandConnection> open(const std::string& socket,
                                                 std::chrono::milliseconds replyTimeLimit);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  bool broken() const { return broken_; }
  bool offers(const char* interface) const;
  // Binds the first global of `interface`'s name at most at `maxVersion`; null when absent.
  void* bind(const wl_interface* interface, std::uint32_t maxVersion);
  // Outputs in the order the compositor announced them, as they stood when asked: events
  // dispatched later (an output turned, resized or gone) change the connection's, not the copy.
  std::vector<Output> outputs() const { return {outputs_.begin(), outputs_.end()}; }
  // The output announced as global `globalName` as it stands now; null once it is gone. Valid
  // until the next dispatch.
  const Output* output(std::uint32_t globalName) const;

  // Sends what is queued and waits until the compositor has handled it and its events are
  // dispatched; false (and broken) on failure.
  bool roundtrip();
  // Dispatches events until `done` says so; false (and broken) on failure or when the time
  // limit passes first.
  bool dispatchUntil(const std::function<bool()>& done);
  // Sends what is queued without waiting; false (and broken) on failure.
  bool flush();
  // Sends what is queued and dispatches the events that have arrived, without waiting for
  // more; false (and broken) on failure.
  bool dispatchArrived();

 private:
  struct RegistryEvents;

  WaylandConnection(wl_display* display, std::chrono::milliseconds replyTimeLimit);
  void addOutput(std::uint32_t name, std::uint32_t version);
  void describeOutput(Output& output);
  void removeGlobal(std::uint32_t name);

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  zxdg_output_manager_v1* xdgOutputs_ = nullptr;
  const std::chrono::milliseconds replyTimeLimit_;
  std::vector<Global> globals_;
  // A list: the listeners hold pointers to its entries.
  std::list<Output> outputs_;
  bool broken_ = false;
};

}  // namespace quillane
