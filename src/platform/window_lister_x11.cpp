// The X11 window list.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/window_lister.h"
#include "platform/x11_connection.h"

namespace quillane {
namespace {

// The longest property value read, in 32-bit units: enough for thousands of windows.
constexpr std::uint32_t kPropertyLimit = 65536;

class X11WindowLister final : public WindowLister {
 public:
  explicit X11WindowLister(std::string displayName) : displayName_(std::move(displayName)) {}

  std::vector<DesktopWindow> listWindows() override {
    std::lock_guard guard(lock_);
    if (!connection_ || !connection_->usable()) connection_ = X11Connection::open(displayName_);
    if (!connection_) return {};
    X11Connection& x = *connection_;

    std::vector<xcb_window_t> candidates;
    bool managed = false;
    if (auto stacking =
            property(x, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
      managed = true;
      candidates = windowsOf(*stacking);
    } else if (auto tree = x.reply<xcb_query_tree_reply_t>(xcb_query_tree(x.raw(), x.root()))) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      candidates.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    // Both lists run bottom to top.
    std::reverse(candidates.begin(), candidates.end());

    std::vector<DesktopWindow> windows;
    for (const xcb_window_t window : candidates) {
      auto attributes =
          x.reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(x.raw(), window));
      if (!attributes) continue;  // gone meanwhile
      const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (!managed && (!viewable || attributes->override_redirect)) continue;
      windows.push_back(DesktopWindow{
          .ownerName = ownerName(x, window),
          .onScreen = viewable,
          .ordinary = ordinary(x, window),
      });
    }
    return windows;
  }

 private:
  static XcbPointer<xcb_get_property_reply_t> property(X11Connection& x, xcb_window_t window,
                                                       xcb_atom_t name, xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return nullptr;
    auto answer = x.reply<xcb_get_property_reply_t>(
        xcb_get_property(x.raw(), 0, window, name, type, 0, kPropertyLimit));
    if (!answer || answer->type == XCB_ATOM_NONE) return nullptr;
    return answer;
  }

  static std::vector<xcb_window_t> windowsOf(xcb_get_property_reply_t& value) {
    if (value.format != 32) return {};
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(&value));
    return {ids, ids + xcb_get_property_value_length(&value) / 4};
  }

  // The class part of WM_CLASS (the application), else its instance part, else the command
  // name of the window's process.
  static std::string ownerName(X11Connection& x, xcb_window_t window) {
    if (auto value = property(x, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        value && value->format == 8) {
      const char* bytes = static_cast<const char*>(xcb_get_property_value(value.get()));
      const std::string text(bytes,
                             static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
      const std::size_t split = text.find('\0');
      const std::string instance = text.substr(0, split);
      std::string className = split == std::string::npos ? std::string() : text.substr(split + 1);
      if (const std::size_t end = className.find('\0'); end != std::string::npos) {
        className.resize(end);
      }
      if (!className.empty()) return className;
      if (!instance.empty()) return instance;
    }
    if (auto value = property(x, window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        value && value->format == 32 && xcb_get_property_value_length(value.get()) >= 4) {
      const std::uint32_t pid =
          *static_cast<const std::uint32_t*>(xcb_get_property_value(value.get()));
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (comm && std::getline(comm, name)) return name;
    }
    return {};
  }

  // Windows typed as anything but a normal window or a dialog are no application windows.
  static bool ordinary(X11Connection& x, xcb_window_t window) {
    auto value = property(x, window, x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    if (!value) return true;
    const std::vector<xcb_window_t> types = windowsOf(*value);
    if (types.empty()) return true;
    return types.front() == x.atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
           types.front() == x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
  }

  const std::string displayName_;
  std::mutex lock_;
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace

std::unique_ptr<WindowLister> makeWindowLister(const std::string& displayName) {
  return std::make_unique<X11WindowLister>(displayName);
}

}  // namespace quillane
