#include "core/desktop/screen_capture_error.h"

namespace quillane {

namespace {

const char* sentenceOf(ScreenCaptureError::Case value) {
  switch (value) {
    case ScreenCaptureError::Case::noDisplay:
      return "No active SCDisplay available from ScreenCaptureKit.";
    case ScreenCaptureError::Case::captureTimedOut:
      return "ScreenCaptureKit frame capture timed out.";
    case ScreenCaptureError::Case::jpegSetupFailed:
      return "Failed to initialize CGImageDestination for JPEG encoding.";
    case ScreenCaptureError::Case::jpegFinishFailed:
      return "Failed to finalize JPEG frame encoding.";
  }
  return "Failed to finalize JPEG frame encoding.";
}

}  // namespace

ScreenCaptureError::ScreenCaptureError(Case value)
    : std::runtime_error(sentenceOf(value)), case_(value) {}

}  // namespace quillane
