// Screen changes through X DAMAGE: one damage object on the root window reporting "not empty";
// each question subtracts (repairs) everything accumulated into an XFixes region and looks at
// its rectangles.
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <mutex>

#include "platform/screen_change_monitor.h"

namespace quillane {

namespace {

class XDamageScreenChangeMonitor : public ScreenChangeMonitor {
 public:
  explicit XDamageScreenChangeMonitor(const std::string& displayName) {
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (!screen) return;
    root_ = screen->root;

    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
    if (!damage || !damage->present) return;
    damageEventBase_ = damage->first_event;
    // Both extensions need their versions announced before use.
    free(xcb_xfixes_query_version_reply(
        connection_, xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, 0), nullptr));
    free(xcb_damage_query_version_reply(
        connection_, xcb_damage_query_version(connection_, XCB_DAMAGE_MAJOR_VERSION, 1), nullptr));
    damage_ = xcb_generate_id(connection_);
    region_ = xcb_generate_id(connection_);
    xcb_xfixes_create_region(connection_, region_, 0, nullptr);
    xcb_void_cookie_t created =
        xcb_damage_create_checked(connection_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (xcb_generic_error_t* error = xcb_request_check(connection_, created)) {
      free(error);
      return;
    }
    working_ = true;
  }

  ~XDamageScreenChangeMonitor() override {
    if (connection_) xcb_disconnect(connection_);
  }

  bool takeChanged(std::int32_t x, std::int32_t y, std::int32_t width,
                   std::int32_t height) override {
    std::lock_guard guard(lock_);
    if (!working_ || xcb_connection_has_error(connection_)) return true;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == damageEventBase_ + XCB_DAMAGE_NOTIFY) notified_ = true;
      free(event);
    }
    if (first_) {
      first_ = false;
      notified_ = false;
      xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
      xcb_flush(connection_);
      return true;
    }
    if (!notified_) return false;
    notified_ = false;
    // Everything drawn so far moves into the region; new drawing reports again.
    xcb_damage_subtract(connection_, damage_, XCB_NONE, region_);
    xcb_xfixes_fetch_region_reply_t* reply = xcb_xfixes_fetch_region_reply(
        connection_, xcb_xfixes_fetch_region(connection_, region_), nullptr);
    if (!reply) return true;
    bool changed = false;
    const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(reply);
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply);
    for (int i = 0; i < count && !changed; ++i) {
      const xcb_rectangle_t& r = rectangles[i];
      changed = r.x < x + width && x < r.x + r.width && r.y < y + height && y < r.y + r.height;
    }
    free(reply);
    return changed;
  }

 private:
  std::mutex lock_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  std::uint8_t damageEventBase_ = 0;
  bool working_ = false;
  bool first_ = true;
  bool notified_ = false;
};

}  // namespace

std::unique_ptr<ScreenChangeMonitor> makeScreenChangeMonitor(const std::string& displayName) {
  return std::make_unique<XDamageScreenChangeMonitor>(displayName);
}

}  // namespace quillane
