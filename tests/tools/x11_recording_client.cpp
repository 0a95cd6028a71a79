// A small X client for the tests: one window filled with four known colours (red top-left,
// green top-right, blue bottom-left, white bottom-right) that records, one line each on
// standard output, the pointer, button and key events it receives:
//   ready
//   motion X Y
//   button_press N / button_release N
//   key_press KEYSYM STATE / key_release KEYSYM STATE   (hexadecimal)
// Keys are read as toolkits read them: through libxkbcommon, in the layout group and with the
// modifiers the event carries, with the keyboard map fetched anew when the client reads that it
// changed. Like toolkit windows it answers the window manager's ping (_NET_WM_PING) when it reads
// it. Options: --class NAME (WM_CLASS class; instance "recorder"), --geometry WxH+X+Y,
// --override-redirect, --window-type NAME (a _NET_WM_WINDOW_TYPE_ suffix such as DOCK),
// --unmapped (create the window but never map it; prints "ready" at once), --busy (a grid of
// small cells in many colours instead of the four quadrants, a picture more like a desktop's),
// --no-ping (takes no pings, as some older programs), --pause-after N:MS (stops reading for MS
// milliseconds after its Nth key press, as a program busy for a moment).
#include <unistd.h>
#include <xcb/xcb.h>
// xcb's XKB header names two members `explicit`, a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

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
  bool overrideRedirect = false, unmapped = false, busy = false, pings = true;
  long pauseAfter = -1, pauseMillis = 0;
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
    } else if (arg == "--no-ping") {
      pings = false;
    } else if (arg == "--pause-after" && i + 1 < argc) {
      std::sscanf(argv[++i], "%ld:%ld", &pauseAfter, &pauseMillis);
    }
  }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::uint8_t xkbEvents = 0;
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                   &xkbEvents, nullptr)) {
    std::fprintf(stderr, "no XKB\n");
    return 1;
  }
  const std::int32_t keyboard = xkb_x11_get_core_keyboard_device_id(c);
  const std::uint16_t mapEvents =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const std::uint16_t mapParts =
      XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  const xcb_xkb_select_events_details_t details{.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES,
                                                .newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES};
  xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(keyboard), mapEvents, 0, 0,
                            mapParts, mapParts, &details);
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* keys = nullptr;
  // Fetched anew at once, as toolkits do when they read that the map changed.
  auto fetchKeymap = [&] {
    if (keys) xkb_state_unref(keys);
    if (keymap) xkb_keymap_unref(keymap);
    keymap = xkb_x11_keymap_new_from_device(context, c, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
    keys = keymap ? xkb_state_new(keymap) : nullptr;
  };
  fetchKeymap();
  const xcb_atom_t protocols = atomOf(c, "WM_PROTOCOLS");
  const xcb_atom_t ping = atomOf(c, "_NET_WM_PING");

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
  if (pings) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &ping);
  }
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
  long keyPresses = 0;
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    if (xkbEvents && event->response_type == xkbEvents) {
      // The second byte of every XKB event says which one it is.
      const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
      if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) fetchKeymap();
    }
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
        xkb_keysym_t keysym = XKB_KEY_NoSymbol;
        if (keys) {
          // The event's modifiers, and its layout group in bits 13 and 14.
          xkb_state_update_mask(keys, key->state & 0xff, 0, 0, 0, 0, (key->state >> 13) & 0x3);
          keysym = xkb_state_key_get_one_sym(keys, key->detail);
        }
        const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
        std::printf("%s 0x%x 0x%x\n", press ? "key_press" : "key_release", keysym, key->state);
        if (press && ++keyPresses == pauseAfter) {
          std::fflush(stdout);
          ::usleep(static_cast<useconds_t>(pauseMillis * 1000));
        }
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (pings && message->type == protocols && message->data.data32[0] == ping) {
          // Answered as the window manager protocol says: back to the root window.
          xcb_client_message_event_t answer = *message;
          answer.response_type = XCB_CLIENT_MESSAGE;
          answer.window = screen->root;
          xcb_send_event(c, 0, screen->root,
                         XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                         reinterpret_cast<const char*>(&answer));
        }
        break;
      }
      case XCB_MAPPING_NOTIFY:
        if (reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
          fetchKeymap();
        }
        break;
      default:
        break;
    }
    std::fflush(stdout);
    std::free(event);
    xcb_flush(c);
  }
  if (keys) xkb_state_unref(keys);
  if (keymap) xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  xcb_disconnect(c);
  return 0;
}
