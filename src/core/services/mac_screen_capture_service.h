#pragma once
// Still captures of the desktop, the display list, the visible applications, and the Screen
// Recording permission of this process.
#include <optional>
#include <string>
#include <vector>

#include "shared/records/desktop_records.h"

namespace quillane {

class MacScreenCaptureService {
 public:
  virtual ~MacScreenCaptureService() = default;

  // One JPEG frame at the request's or preset's scale and quality; may serve a very recent
  // cached image. Throws when Screen Recording is not allowed or capture fails.
  virtual DesktopFramePacket captureDesktopFrame(const DesktopFrameRequestCommand& request) = 0;
  // Makes the next capture take a new image instead of the cached one.
  virtual void invalidateFrameCache() = 0;
  // The online displays, at least one.
  virtual std::vector<MacDisplayDescriptor> listDisplays() = 0;
  // Names of applications with visible windows: no system processes, unique, a short list.
  virtual std::vector<std::string> listVisibleApplicationNames() = 0;

  // Whether this process may capture the screen; never prompts.
  virtual bool isScreenRecordingGranted() = 0;
  // Asks the system to show its screen-capture permission prompt to the owner at the computer.
  virtual void requestScreenRecordingAccess() = 0;
  // Waits (bounded) for the owner's answer to that prompt where the system tells it (a Linux
  // desktop's own permission dialog); returns at once elsewhere. Then, when that dialog granted
  // nothing (the owner said no, or it failed or went unanswered), the words saying why.
  virtual std::optional<std::string> awaitScreenRecordingAnswer() { return std::nullopt; }
  // While the owner's last answer to such a dialog was no: the words for the owner saying so
  // and what to do; none otherwise. Never prompts.
  virtual std::optional<std::string> screenRecordingRefusal() { return std::nullopt; }
};

}  // namespace quillane
