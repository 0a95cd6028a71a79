// A moving picture for the video benchmarks: one window covering the screen, redrawn N times a
// second (default 30) with coloured stripes that shift a little every frame, so that every
// frame changes the whole screen like scrolling or video would. Prints "ready" once mapped.
// Options: --fps N, --frames N (then exits; default runs until killed).
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  int fps = 30;
  long frames = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--fps") fps = std::atoi(argv[i + 1]);
    if (arg == "--frames") frames = std::atol(argv[i + 1]);
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  xcb_flush(c);
  std::printf("ready\n");
  std::fflush(stdout);

  constexpr int kStripes = 48;
  const auto period = std::chrono::microseconds(1'000'000 / (fps > 0 ? fps : 30));
  auto next = std::chrono::steady_clock::now();
  for (long frame = 0; frames < 0 || frame < frames; ++frame) {
    const int stripe = width / kStripes + 1;
    for (int i = 0; i < kStripes + 1; ++i) {
      const std::uint32_t colour = static_cast<std::uint32_t>(((i * 53 + frame * 3) & 0xff) << 16 |
                                                              ((i * 97 + frame * 5) & 0xff) << 8 |
                                                              ((i * 31 + frame * 7) & 0xff));
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const int x = i * stripe - static_cast<int>((frame * 6) % stripe);
      const xcb_rectangle_t band = {static_cast<std::int16_t>(x), 0,
                                    static_cast<std::uint16_t>(stripe),
                                    static_cast<std::uint16_t>(height)};
      xcb_poly_fill_rectangle(c, window, gc, 1, &band);
    }
    // A square moving across the stripes.
    const std::uint32_t white = 0xffffff;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
    const xcb_rectangle_t square = {static_cast<std::int16_t>((frame * 17) % (width - 200)),
                                    static_cast<std::int16_t>((frame * 11) % (height - 200)), 200,
                                    200};
    xcb_poly_fill_rectangle(c, window, gc, 1, &square);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: drawn
    if (xcb_connection_has_error(c)) return 1;
    next += period;
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
