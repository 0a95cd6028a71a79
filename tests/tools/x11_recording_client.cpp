// A small X client for the tests: one window filled with four known colours (red top-left,
// green top-right, blue bottom-left, white bottom-right) that records, one line each on
// standard output, the pointer, button and key events it receives:
//   ready
//   motion X Y
//   button_press N / button_release N
//   key_press KEYSYM STATE / key_release KEYSYM STATE   (hexadecimal)
// Options: --class NAME (WM_CLASS class; instance "recorder"), --geometry WxH+X+Y,
// --override-redirect, --window-type NAME (a _NET_WM_WINDOW_TYPE_ suffix such as DOCK),
// --unmapped (create the window but never map it; prints "ready" at once), --busy (a grid of
// small cells in many colours instead of the four quadrants, a picture more like a desktop's).
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atomOf(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

}  // namespace

int main(int argc, char** argv) {
  std::string className = "Recorder";
  int width = 1920, height = 1080, x = 0, y = 0;
  bool overrideRedirect = false, unmapped = false, busy = false;
  std::string windowType;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--class" && i + 1 < argc) {
      className = argv[++i];
    } else if (arg == "--geometry" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d+%d+%d", &width, &height, &x, &y);
    } else if (arg == "--override-redirect") {
      overrideRedirect = true;
    } else if (arg == "--busy") {
      busy = true;
    } else if (arg == "--unmapped") {
      unmapped = true;
    } else if (arg == "--window-type" && i + 1 < argc) {
      windowType = argv[++i];
    }
  }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {
      screen->black_pixel, overrideRedirect ? 1u : 0u,
      XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
          XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const std::string wmClass = std::string("recorder") + '\0' + className + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
  if (!windowType.empty()) {
    const xcb_atom_t type = atomOf(c, "_NET_WM_WINDOW_TYPE_" + windowType);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atomOf(c, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &type);
  }

  // Red, green, blue and white quadrants.
  const std::uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  xcb_gcontext_t contexts[4];
  for (int i = 0; i < 4; ++i) {
    contexts[i] = xcb_generate_id(c);
    xcb_create_gc(c, contexts[i], window, XCB_GC_FOREGROUND, &colours[i]);
  }
  xcb_gcontext_t cell = xcb_generate_id(c);
  xcb_create_gc(c, cell, window, 0, nullptr);
  auto drawBusy = [&] {
    std::uint32_t seed = 12345;
    for (int top = 0; top < height; top += 12) {
      for (int left = 0; left < width; left += 20) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t colour = (seed >> 8) & 0xffffff;
        xcb_change_gc(c, cell, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t box{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                                  static_cast<std::uint16_t>(8 + (seed >> 28)), 12};
        xcb_poly_fill_rectangle(c, window, cell, 1, &box);
      }
    }
  };
  auto draw = [&] {
    if (busy) return drawBusy();
    const std::int16_t halfW = static_cast<std::int16_t>(width / 2);
    const std::int16_t halfH = static_cast<std::int16_t>(height / 2);
    const xcb_rectangle_t quadrants[4] = {
        {0, 0, static_cast<std::uint16_t>(halfW), static_cast<std::uint16_t>(halfH)},
        {halfW, 0, static_cast<std::uint16_t>(width - halfW), static_cast<std::uint16_t>(halfH)},
        {0, halfH, static_cast<std::uint16_t>(halfW), static_cast<std::uint16_t>(height - halfH)},
        {halfW, halfH, static_cast<std::uint16_t>(width - halfW),
         static_cast<std::uint16_t>(height - halfH)},
    };
    for (int i = 0; i < 4; ++i) xcb_poly_fill_rectangle(c, window, contexts[i], 1, &quadrants[i]);
  };

  if (unmapped) {
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);
  } else {
    xcb_map_window(c, window);
    xcb_flush(c);
  }

  bool ready = unmapped;
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    switch (event->response_type & 0x7f) {
      case XCB_EXPOSE:
        draw();
        if (!ready) {
          xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
          // A round trip, so that the picture and the focus are in place before "ready".
          std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
          ready = true;
          std::printf("ready\n");
        }
        break;
      case XCB_MOTION_NOTIFY: {
        auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        std::printf("motion %d %d\n", motion->root_x, motion->root_y);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        std::printf(
            "%s %d\n",
            (event->response_type & 0x7f) == XCB_BUTTON_PRESS ? "button_press" : "button_release",
            button->detail);
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        const int column = (key->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
        xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols, key->detail, column);
        if (keysym == XCB_NO_SYMBOL && column == 1) {
          keysym = xcb_key_symbols_get_keysym(symbols, key->detail, 0);
        }
        std::printf("%s 0x%x 0x%x\n",
                    (event->response_type & 0x7f) == XCB_KEY_PRESS ? "key_press" : "key_release",
                    keysym, key->state);
        break;
      }
      case XCB_MAPPING_NOTIFY:
        // Asked for anew at once, as toolkits do: xcb_refresh_keyboard_mapping would keep an
        // answer still pending from an earlier change.
        if (reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
          xcb_key_symbols_free(symbols);
          symbols = xcb_key_symbols_alloc(c);
          xcb_key_symbols_get_keysym(symbols, 0, 0);
        }
        break;
      default:
        break;
    }
    std::fflush(stdout);
    std::free(event);
    xcb_flush(c);
  }
  xcb_key_symbols_free(symbols);
  xcb_disconnect(c);
  return 0;
}
