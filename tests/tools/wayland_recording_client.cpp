// A small Wayland client for the tests: one full-screen xdg-shell window filled with four known
// colours (red top-left, green top-right, blue bottom-left, white bottom-right) that records,
// one line each on standard output (or the file given with --output), what it receives:
//   ready                                   (the first picture is on the screen)
//   keyboard_enter / keyboard_leave
//   pointer_enter X Y / motion X Y          (surface coordinates, whole pixels)
//   button_press N / button_release N       (1 left, 2 middle, 3 right; else the evdev code)
//   axis vertical|horizontal VALUE          (scroll distance, two decimals)
//   axis_discrete vertical|horizontal STEPS
//   key_press KEYSYM TEXT / key_release KEYSYM TEXT
//                                           (KEYSYM hexadecimal, TEXT the UTF-8 the key types
//                                            under the compositor's keymap, empty for none or a
//                                            control character)
//   text TEXT                               (what a text field of a GNOME toolkit would insert
//                                            for the key just pressed: its TEXT, or, ending a
//                                            Unicode entry (Ctrl+Shift+U, hexadecimal digits,
//                                            space or Return), the character entered)
//   disconnected REASON                     (the compositor closed the connection)
// Works under any compositor with xdg-shell (mutter, sway). Options: --maximized (instead of
// full screen), --moving (a moving picture for the benchmarks: stripes that shift every frame
// and a square crossing them, redrawn --fps N times a second, default 30), --output PATH,
// --on-output WxH (full screen on the output whose current mode is W×H pixels, where the
// compositor has several), --fill RRGGBB (one colour instead of the four), --key-work-us N
// (spends N microseconds on each key event, as an application that does something with every
// key does: one that reads its keys slower than they can be sent).
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr std::uint32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;

struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint32_t* pixels = nullptr;
  std::size_t size = 0;
  int width = 0, height = 0;
  bool busy = false;
};

struct Client {
  FILE* out = stdout;
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wmBase = nullptr;
  // The outputs with their current mode's size.
  struct Output {
    wl_output* output = nullptr;
    int width = 0, height = 0;
  };
  std::vector<Output> outputs;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* keyState = nullptr;
  // A Unicode entry under way: the hexadecimal digits typed so far.
  std::optional<std::string> unicodeEntry;

  std::chrono::microseconds keyWork{0};
  int width = 1920, height = 1080;
  std::optional<std::uint32_t> fill;
  bool configured = false, resized = true, ready = false, moving = false, running = true;
  long frame = 0;
  Buffer buffers[2];

  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fputc('\n', out);
    std::fflush(out);
  }
};

// ---- pictures ----------------------------------------------------------------------------------

void drawQuadrants(const Buffer& b, std::optional<std::uint32_t> fill) {
  std::uint32_t colours[4] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff};
  if (fill) std::fill(std::begin(colours), std::end(colours), 0xff000000u | *fill);
  for (int y = 0; y < b.height; ++y) {
    std::uint32_t* row = b.pixels + static_cast<std::size_t>(y) * b.width;
    const int bottom = y >= b.height / 2 ? 2 : 0;
    for (int x = 0; x < b.width; ++x) row[x] = colours[bottom + (x >= b.width / 2 ? 1 : 0)];
  }
}

// The X11 moving picture's frames: 48 shifting stripes and a white square crossing them.
void drawMoving(const Buffer& b, long frame) {
  constexpr int kStripes = 48;
  const int stripe = b.width / kStripes + 1;
  const int shift = static_cast<int>((frame * 6) % stripe);
  std::vector<std::uint32_t> row(static_cast<std::size_t>(b.width));
  for (int x = 0; x < b.width; ++x) {
    const long i = (x + shift) / stripe;
    row[static_cast<std::size_t>(x)] =
        0xff000000u | static_cast<std::uint32_t>(((i * 53 + frame * 3) & 0xff) << 16 |
                                                 ((i * 97 + frame * 5) & 0xff) << 8 |
                                                 ((i * 31 + frame * 7) & 0xff));
  }
  const int side = 200;
  const int left = static_cast<int>((frame * 17) % (b.width - side));
  const int top = static_cast<int>((frame * 11) % (b.height - side));
  for (int y = 0; y < b.height; ++y) {
    std::uint32_t* target = b.pixels + static_cast<std::size_t>(y) * b.width;
    std::memcpy(target, row.data(), row.size() * sizeof(std::uint32_t));
    if (y >= top && y < top + side) {
      for (int x = left; x < left + side; ++x) target[x] = 0xffffffff;
    }
  }
}

// ---- shared-memory buffers ---------------------------------------------------------------------

const wl_buffer_listener kBufferListener = {
    .release = [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
};

bool allocate(Client& c, Buffer& b) {
  if (b.buffer) {
    wl_buffer_destroy(b.buffer);
    ::munmap(b.pixels, b.size);
    b = Buffer{};
  }
  b.width = c.width;
  b.height = c.height;
  const int stride = b.width * 4;
  b.size = static_cast<std::size_t>(stride) * b.height;
  const int fd = ::memfd_create("quillane-wayland-recorder", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(b.size)) != 0) return false;
  void* mapped = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  b.pixels = static_cast<std::uint32_t*>(mapped);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<std::int32_t>(b.size));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, b.width, b.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return true;
}

void frameDone(void* data, wl_callback* callback, std::uint32_t);
const wl_callback_listener kFrameListener = {.done = frameDone};

// Draws the next picture into a free buffer and shows it; false when both are still held.
bool present(Client& c) {
  if (c.resized) {
    for (Buffer& b : c.buffers) {
      if (!allocate(c, b)) return false;
    }
    c.resized = false;
  }
  Buffer* free = nullptr;
  for (Buffer& b : c.buffers) {
    if (!b.busy) free = &b;
  }
  if (!free) return false;
  if (c.moving) {
    drawMoving(*free, c.frame++);
  } else {
    drawQuadrants(*free, c.fill);
  }
  free->busy = true;
  wl_surface_attach(c.surface, free->buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, free->width, free->height);
  if (!c.ready) wl_callback_add_listener(wl_surface_frame(c.surface), &kFrameListener, &c);
  wl_surface_commit(c.surface);
  return true;
}

// The compositor has shown the first picture.
void frameDone(void* data, wl_callback* callback, std::uint32_t) {
  wl_callback_destroy(callback);
  auto& c = *static_cast<Client*>(data);
  if (!c.ready) {
    c.ready = true;
    c.line("ready");
  }
}

// ---- window ------------------------------------------------------------------------------------

const xdg_wm_base_listener kWmBaseListener = {
    .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

const xdg_surface_listener kXdgSurfaceListener = {
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) {
          auto& c = *static_cast<Client*>(data);
          xdg_surface_ack_configure(surface, serial);
          const bool first = !c.configured;
          c.configured = true;
          // A still picture is drawn anew only when the size changed; a moving one draws on.
          if (first || c.resized) present(c);
        },
};

const xdg_toplevel_listener kToplevelListener = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
          auto& c = *static_cast<Client*>(data);
          if (width > 0 && height > 0 && (width != c.width || height != c.height)) {
            c.width = width;
            c.height = height;
            c.resized = true;
          }
        },
    .close = [](void* data, xdg_toplevel*) { static_cast<Client*>(data)->running = false; },
};

// ---- input -------------------------------------------------------------------------------------

int buttonNumber(std::uint32_t code) {
  switch (code) {
    case kBtnLeft:
      return 1;
    case kBtnMiddle:
      return 2;
    case kBtnRight:
      return 3;
    default:
      return static_cast<int>(code);
  }
}

const char* axisName(std::uint32_t axis) {
  return axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "vertical" : "horizontal";
}

const wl_pointer_listener kPointerListener = {
    .enter =
        [](void* data, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
          auto& c = *static_cast<Client*>(data);
          c.line("pointer_enter %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
        },
    .leave = [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    .motion =
        [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
          static_cast<Client*>(data)->line("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
        },
    .button =
        [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
           std::uint32_t state) {
          static_cast<Client*>(data)->line(
              "%s %d", state == WL_POINTER_BUTTON_STATE_PRESSED ? "button_press" : "button_release",
              buttonNumber(button));
        },
    .axis =
        [](void* data, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
          static_cast<Client*>(data)->line("axis %s %.2f", axisName(axis),
                                           wl_fixed_to_double(value));
        },
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, std::uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    .axis_discrete =
        [](void* data, wl_pointer*, std::uint32_t axis, std::int32_t steps) {
          static_cast<Client*>(data)->line("axis_discrete %s %d", axisName(axis), steps);
        },
};

void keymapChanged(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto& c = *static_cast<Client*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    ::close(fd);
    return;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return;
  // The text ends with a zero byte inside `size`.
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(c.xkb, static_cast<const char*>(mapped), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(mapped, size);
  if (!keymap) return;
  xkb_state_unref(c.keyState);
  xkb_keymap_unref(c.keymap);
  c.keymap = keymap;
  c.keyState = xkb_state_new(keymap);
}

// What a text field would insert for a key press of `keysym` typing `text`, with the Unicode
// entry of GNOME's toolkits.
void insertText(Client& c, xkb_keysym_t keysym, const char* text) {
  const bool control =
      xkb_state_mod_name_is_active(c.keyState, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
  const bool shift =
      xkb_state_mod_name_is_active(c.keyState, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
  if (control && shift && (keysym == XKB_KEY_U || keysym == XKB_KEY_u)) {
    c.unicodeEntry.emplace();
    return;
  }
  if (c.unicodeEntry) {
    if (std::isxdigit(static_cast<unsigned char>(text[0])) && text[1] == '\0') {
      *c.unicodeEntry += text[0];
    } else if (keysym == XKB_KEY_space || keysym == XKB_KEY_Return || keysym == XKB_KEY_KP_Enter) {
      const auto codePoint =
          static_cast<std::uint32_t>(std::strtoul(c.unicodeEntry->c_str(), nullptr, 16));
      c.unicodeEntry.reset();
      char entered[8] = "";
      if (codePoint > 0 &&
          xkb_keysym_to_utf8(xkb_utf32_to_keysym(codePoint), entered, sizeof entered) > 0) {
        c.line("text %s", entered);
      }
    } else if (keysym == XKB_KEY_Escape) {
      c.unicodeEntry.reset();
    }
    return;
  }
  if (!control && text[0] != '\0') c.line("text %s", text);
}

void keyChanged(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                std::uint32_t state) {
  auto& c = *static_cast<Client*>(data);
  if (!c.keyState) return;
  // Wayland sends evdev codes; xkb's are 8 higher.
  const xkb_keycode_t code = key + 8;
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(c.keyState, code);
  char text[64] = "";
  xkb_state_key_get_utf8(c.keyState, code, text, sizeof text);
  if (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7f) text[0] = '\0';
  const bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
  c.line("%s 0x%x %s", pressed ? "key_press" : "key_release", keysym, text);
  if (pressed) insertText(c, keysym, text);
  // Busy, not asleep: a sleep that short lasts much longer.
  const auto busyUntil = std::chrono::steady_clock::now() + c.keyWork;
  while (std::chrono::steady_clock::now() < busyUntil) {
  }
}

const wl_keyboard_listener kKeyboardListener = {
    .keymap = keymapChanged,
    .enter = [](void* data, wl_keyboard*, std::uint32_t, wl_surface*,
                wl_array*) { static_cast<Client*>(data)->line("keyboard_enter"); },
    .leave = [](void* data, wl_keyboard*, std::uint32_t,
                wl_surface*) { static_cast<Client*>(data)->line("keyboard_leave"); },
    .key = keyChanged,
    .modifiers =
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
          auto& c = *static_cast<Client*>(data);
          if (c.keyState)
            xkb_state_update_mask(c.keyState, depressed, latched, locked, 0, 0, group);
        },
    .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

// Input devices come and go with the seat's capabilities: a headless compositor has none until
// a virtual pointer or keyboard is made.
const wl_seat_listener kSeatListener = {
    .capabilities =
        [](void* data, wl_seat* seat, std::uint32_t capabilities) {
          auto& c = *static_cast<Client*>(data);
          const bool pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
          const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
          if (pointer && !c.pointer) {
            c.pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(c.pointer, &kPointerListener, &c);
          } else if (!pointer && c.pointer) {
            wl_pointer_release(c.pointer);
            c.pointer = nullptr;
          }
          if (keyboard && !c.keyboard) {
            c.keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(c.keyboard, &kKeyboardListener, &c);
          } else if (!keyboard && c.keyboard) {
            wl_keyboard_release(c.keyboard);
            c.keyboard = nullptr;
          }
        },
    .name = [](void*, wl_seat*, const char*) {},
};

const wl_output_listener kOutputListener = {
    .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char*, const char*, std::int32_t) {},
    .mode =
        [](void* data, wl_output* output, std::uint32_t flags, std::int32_t width,
           std::int32_t height, std::int32_t) {
          if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
          for (auto& known : static_cast<Client*>(data)->outputs) {
            if (known.output == output) {
              known.width = width;
              known.height = height;
            }
          }
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
};

const wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
           std::uint32_t version) {
          auto& c = *static_cast<Client*>(data);
          const auto bind = [&](const wl_interface* type, std::uint32_t highest) {
            return wl_registry_bind(registry, name, type, std::min(version, highest));
          };
          if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
            c.compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
          } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
            c.shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
          } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
            c.wmBase = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 2));
            xdg_wm_base_add_listener(c.wmBase, &kWmBaseListener, &c);
          } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !c.seat) {
            // Version 7 at most: its scroll events carry whole steps (axis_discrete).
            c.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 7));
            wl_seat_add_listener(c.seat, &kSeatListener, &c);
          } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto* output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
            c.outputs.push_back({output});
            wl_output_add_listener(output, &kOutputListener, &c);
          }
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

int main(int argc, char** argv) {
  Client c;
  bool maximized = false;
  int fps = 30;
  std::optional<std::pair<int, int>> onOutput;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--maximized") {
      maximized = true;
    } else if (arg == "--moving") {
      c.moving = true;
    } else if (arg == "--key-work-us" && i + 1 < argc) {
      c.keyWork = std::chrono::microseconds(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--fps" && i + 1 < argc) {
      fps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--on-output" && i + 1 < argc) {
      int width = 0, height = 0;
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) == 2) onOutput.emplace(width, height);
    } else if (arg == "--fill" && i + 1 < argc) {
      c.fill = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (arg == "--output" && i + 1 < argc) {
      c.out = std::fopen(argv[++i], "w");
      if (!c.out) {
        std::perror(argv[i]);
        return 1;
      }
    }
  }

  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry_add_listener(wl_display_get_registry(c.display), &kRegistryListener, &c);
  wl_display_roundtrip(c.display);
  wl_display_roundtrip(c.display);  // the outputs' modes
  if (!c.compositor || !c.shm || !c.wmBase) {
    std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdgSurface = xdg_wm_base_get_xdg_surface(c.wmBase, c.surface);
  xdg_surface_add_listener(c.xdgSurface, &kXdgSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdgSurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_title(c.toplevel, "Recorder");
  xdg_toplevel_set_app_id(c.toplevel, "quillane.recorder");
  if (maximized) {
    xdg_toplevel_set_maximized(c.toplevel);
  } else {
    wl_output* on = nullptr;
    for (const auto& output : c.outputs) {
      if (onOutput && output.width == onOutput->first && output.height == onOutput->second) {
        on = output.output;
      }
    }
    if (onOutput && !on) {
      std::fprintf(stderr, "no output of %dx%d\n", onOutput->first, onOutput->second);
      return 1;
    }
    xdg_toplevel_set_fullscreen(c.toplevel, on);
  }
  wl_surface_commit(c.surface);

  const auto period = std::chrono::microseconds(1'000'000 / fps);
  auto next = std::chrono::steady_clock::now() + period;
  while (c.running) {
    while (wl_display_prepare_read(c.display) != 0) {
      if (wl_display_dispatch_pending(c.display) < 0) break;
    }
    if (wl_display_get_error(c.display) != 0) break;
    if (wl_display_flush(c.display) < 0 && errno != EAGAIN) break;
    int timeout = -1;
    if (c.moving && c.ready) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    pollfd entry{.fd = wl_display_get_fd(c.display), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&entry, 1, timeout);
    if (polled > 0) {
      if (wl_display_read_events(c.display) < 0) break;
    } else {
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) break;
    if (c.moving && c.ready && std::chrono::steady_clock::now() >= next) {
      // A frame the compositor still holds both buffers for is skipped, not queued.
      present(c);
      next += period;
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;
    }
  }
  if (const int error = wl_display_get_error(c.display); error != 0) {
    c.line("disconnected %s", std::strerror(error));
  }
  wl_display_disconnect(c.display);
  return 0;
}
