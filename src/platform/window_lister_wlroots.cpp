// The toplevel windows of a wlroots compositor, from its foreign-toplevel list.
#include <wayland-client.h>

#include <algorithm>
#include <list>
#include <mutex>

#include "platform/wayland_connection.h"
#include "platform/wlroots_desktop.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace quillane {
namespace {

constexpr std::uint32_t kToplevelManagerVersion = 2;

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string title;
  std::string appId;
  bool activated = false;
  bool minimized = false;
  bool closed = false;
};

void toplevelTitle(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
  static_cast<Toplevel*>(data)->title = title;
}

void toplevelAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
  static_cast<Toplevel*>(data)->appId = appId;
}

void toplevelOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}

void toplevelState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  auto* toplevel = static_cast<Toplevel*>(data);
  toplevel->activated = false;
  toplevel->minimized = false;
  const auto* state = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) toplevel->activated = true;
    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) toplevel->minimized = true;
  }
}

void toplevelDone(void*, zwlr_foreign_toplevel_handle_v1*) {}

void toplevelClosed(void* data, zwlr_foreign_toplevel_handle_v1*) {
  static_cast<Toplevel*>(data)->closed = true;
}

const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {
    .title = toplevelTitle,
    .app_id = toplevelAppId,
    .output_enter = toplevelOutput,
    .output_leave = toplevelOutput,
    .state = toplevelState,
    .done = toplevelDone,
    .closed = toplevelClosed,
};

class WlrootsWindowLister final : public WindowLister {
 public:
  WlrootsWindowLister(std::string socket, std::chrono::milliseconds replyTimeLimit)
      : socket_(std::move(socket)), replyTimeLimit_(replyTimeLimit) {}

  ~WlrootsWindowLister() override { disconnect(); }

  std::vector<DesktopWindow> listWindows() override {
    std::lock_guard guard(lock_);
    std::vector<DesktopWindow> windows;
    if (!connected() || !connection_->roundtrip()) return windows;
    std::erase_if(toplevels_, [](const Toplevel& toplevel) {
      if (toplevel.closed) zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
      return toplevel.closed;
    });
    // The active window first, then the others as the compositor announced them.
    std::vector<const Toplevel*> order;
    for (const Toplevel& toplevel : toplevels_) order.push_back(&toplevel);
    std::stable_partition(order.begin(), order.end(),
                          [](const Toplevel* toplevel) { return toplevel->activated; });
    for (const Toplevel* toplevel : order) {
      windows.push_back(DesktopWindow{
          .ownerName = toplevel->appId.empty() ? toplevel->title : toplevel->appId,
          .onScreen = !toplevel->minimized,
          .ordinary = true,
      });
    }
    return windows;
  }

 private:
  static void announced(void* data, zwlr_foreign_toplevel_manager_v1*,
                        zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WlrootsWindowLister*>(data);
    Toplevel& toplevel = self->toplevels_.emplace_back();
    toplevel.handle = handle;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, &toplevel);
  }

  static void finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    // The compositor stopped the list: the next call connects anew.
    static_cast<WlrootsWindowLister*>(data)->finished_ = true;
  }

  bool connected() {
    if (connection_ && !connection_->broken() && !finished_) return true;
    disconnect();
    connection_ = WaylandConnection::open(socket_, replyTimeLimit_);
    if (!connection_) return false;
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection_->bind(&zwlr_foreign_toplevel_manager_v1_interface, kToplevelManagerVersion));
    if (!manager_) {
      // Not offered: no windows to list.
      connection_.reset();
      return false;
    }
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        .toplevel = announced,
        .finished = finished,
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    return true;
  }

  void disconnect() {
    for (const Toplevel& toplevel : toplevels_) {
      zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
    }
    toplevels_.clear();
    if (manager_ && !finished_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    manager_ = nullptr;
    finished_ = false;
    connection_.reset();
  }

  const std::string socket_;
  const std::chrono::milliseconds replyTimeLimit_;
  std::mutex lock_;  // guards everything below
  std::unique_ptr<WaylandConnection> connection_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  bool finished_ = false;
  // A list: the listeners hold pointers to its entries.
  std::list<Toplevel> toplevels_;
};

}  // namespace

std::unique_ptr<WindowLister> makeWlrootsWindowLister(const std::string& socket,
                                                      std::chrono::milliseconds replyTimeLimit) {
  return std::make_unique<WlrootsWindowLister>(socket, replyTimeLimit);
}

}  // namespace quillane
