#pragma once
// What a wlroots compositor says about one screencopy frame: the shape of the buffer it copies
// into, then whether the copy landed or failed.
#include <cstdint>

struct zwlr_screencopy_frame_v1;

namespace quillane {

struct ScreencopyFrame {
  std::uint32_t format = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  bool described = false;
  bool yInverted = false;
  bool ready = false;
  bool failed = false;

  // Takes `frame`'s events into this object, which must outlive the frame.
  void follow(zwlr_screencopy_frame_v1* frame);
};

}  // namespace quillane
