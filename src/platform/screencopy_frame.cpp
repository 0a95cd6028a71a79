// The listener that writes a screencopy frame's events into its ScreencopyFrame.
#include "platform/screencopy_frame.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace quillane {
namespace {

void frameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride) {
  auto* state = static_cast<ScreencopyFrame*>(data);
  state->format = format;
  state->width = static_cast<std::int32_t>(width);
  state->height = static_cast<std::int32_t>(height);
  state->stride = static_cast<std::int32_t>(stride);
  state->described = true;
}

void frameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<ScreencopyFrame*>(data)->yInverted = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}

void frameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                std::uint32_t) {
  static_cast<ScreencopyFrame*>(data)->ready = true;
}

void frameFailed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<ScreencopyFrame*>(data)->failed = true;
}

void frameDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    .buffer = frameBuffer,
    .flags = frameFlags,
    .ready = frameReady,
    .failed = frameFailed,
    .damage = frameDamage,
};

}  // namespace

void ScreencopyFrame::follow(zwlr_screencopy_frame_v1* frame) {
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, this);
}

}  // namespace quillane
