// Change reports of a wlroots compositor's outputs: each output has a screencopy frame asked for
// "with damage" outstanding, which the compositor copies only once something on the output was
// drawn (the pointer included); its arrival marks the output changed, and the next is asked for.
// The frames land in buffers of the monitor's own that nothing reads.
#include <algorithm>
#include <list>
#include <mutex>

#include "platform/screencopy_frame.h"
#include "platform/wayland_connection.h"
#include "platform/wayland_shm_buffer.h"
#include "platform/wlroots_desktop.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace quillane {
namespace {

// copy_with_damage came with version 2.
constexpr std::uint32_t kScreencopyVersion = 2;

struct OutputWatch {
  std::uint32_t globalName = 0;
  wl_output* output = nullptr;
  ScreenRect bounds;
  OutputTransform transform = OutputTransform::normal;
  zwlr_screencopy_frame_v1* frame = nullptr;
  ScreencopyFrame state;
  WaylandShmBuffer buffer;
  bool copyAsked = false;
  // Drawn on since the last question; true until the first answer.
  bool changed = true;
};

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class WlrootsScreenChangeMonitor final : public ScreenChangeMonitor {
 public:
  explicit WlrootsScreenChangeMonitor(std::string socket) : socket_(std::move(socket)) {}
  ~WlrootsScreenChangeMonitor() override { disconnect(); }

  bool takeChanged(std::int32_t x, std::int32_t y, std::int32_t width,
                   std::int32_t height) override {
    std::lock_guard guard(lock_);
    if (tooOld_) return true;
    if (!connected() || !connection_->dispatchArrived()) {
      disconnect();
      return true;
    }
    followOutputs();
    const ScreenRect area{x, y, width, height};
    bool changed = false;
    bool covered = false;
    for (OutputWatch& watch : watches_) {
      advance(watch);
      if (!overlaps(watch.bounds, area)) continue;
      covered = true;
      changed = changed || watch.changed;
      watch.changed = false;
    }
    connection_->flush();
    // An area on no output known yet: the caller grabs, and finds out.
    return changed || !covered;
  }

 private:
  bool connected() {
    if (connection_ && !connection_->broken()) return true;
    disconnect();
    connection_ = WaylandConnection::open(socket_, kReplyTimeLimit);
    if (!connection_) return false;
    screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
        connection_->bind(&zwlr_screencopy_manager_v1_interface, kScreencopyVersion));
    shm_ = static_cast<wl_shm*>(connection_->bind(&wl_shm_interface, 1));
    // A compositor without copies "with damage" cannot tell: it is not asked again.
    tooOld_ =
        screencopy_ && zwlr_screencopy_manager_v1_get_version(screencopy_) < kScreencopyVersion;
    if (!screencopy_ || !shm_ || tooOld_) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    for (OutputWatch& watch : watches_) stop(watch);
    watches_.clear();
    if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
    if (shm_) wl_shm_destroy(shm_);
    screencopy_ = nullptr;
    shm_ = nullptr;
    connection_.reset();
  }

  // One watch per output the compositor lists now, placed where the output is.
  void followOutputs() {
    const auto outputs = connection_->outputs();
    watches_.remove_if([&](OutputWatch& watch) {
      const bool gone = std::none_of(outputs.begin(), outputs.end(), [&](const auto& output) {
        return output.globalName == watch.globalName;
      });
      if (gone) stop(watch);
      return gone;
    });
    for (const WaylandConnection::Output& output : outputs) {
      auto watch = std::find_if(watches_.begin(), watches_.end(), [&](const OutputWatch& known) {
        return known.globalName == output.globalName;
      });
      if (watch == watches_.end()) {
        watch = watches_.emplace(watches_.end());
        watch->globalName = output.globalName;
        watch->output = output.output;
      }
      const ScreenRect bounds{output.x, output.y, output.width, output.height};
      // A moved, resized or turned output counts as changed all over.
      if (bounds != watch->bounds || output.transform != watch->transform) watch->changed = true;
      watch->bounds = bounds;
      watch->transform = output.transform;
    }
  }

  // Moves the watch's frame on: asked for, described, copied once drawn on, asked for again.
  void advance(OutputWatch& watch) {
    if (watch.state.ready || watch.state.failed) {
      // A failed copy cannot tell what was drawn: count it as a change, and learn the frames'
      // shape anew.
      watch.changed = true;
      stop(watch, /*keepShape=*/watch.state.ready);
    }
    if (!watch.frame) {
      watch.frame = zwlr_screencopy_manager_v1_capture_output(screencopy_, /*overlay_cursor=*/1,
                                                              watch.output);
      watch.state.follow(watch.frame);
    }
    // With the shape known from the last frame the copy is asked for at once, not a tick later:
    // the compositor describes an output's frames alike until the output changes, and fails a
    // copy into a buffer that no longer fits.
    if (watch.state.described && !watch.copyAsked) {
      wl_buffer* buffer = watch.buffer.bufferFor(shm_, watch.state.format, watch.state.width,
                                                 watch.state.height, watch.state.stride);
      if (!buffer) {
        watch.state.failed = true;
        return;
      }
      zwlr_screencopy_frame_v1_copy_with_damage(watch.frame, buffer);
      watch.copyAsked = true;
    }
  }

  static void stop(OutputWatch& watch, bool keepShape = false) {
    if (watch.frame) zwlr_screencopy_frame_v1_destroy(watch.frame);
    watch.frame = nullptr;
    watch.state.described = keepShape && watch.state.described;
    watch.copyAsked = false;
    watch.state.ready = false;
    watch.state.failed = false;
  }

  static constexpr std::chrono::milliseconds kReplyTimeLimit{3000};

  const std::string socket_;
  std::mutex lock_;  // guards everything below
  std::unique_ptr<WaylandConnection> connection_;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  wl_shm* shm_ = nullptr;
  bool tooOld_ = false;
  // A list: the frames' listeners hold pointers to its entries.
  std::list<OutputWatch> watches_;
};

}  // namespace

std::unique_ptr<ScreenChangeMonitor> makeWlrootsScreenChangeMonitor(const std::string& socket) {
  return std::make_unique<WlrootsScreenChangeMonitor>(socket);
}

}  // namespace quillane
