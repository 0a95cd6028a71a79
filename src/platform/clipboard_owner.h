#pragma once
// The desktop's clipboard, held by this process: what it offers stays available to other
// programs until one of them copies something else.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared/text/bytes.h"

namespace quillane {

class ClipboardOwner {
 public:
  // One form of the clipboard's content, named by its MIME type ("text/uri-list").
  struct Target {
    std::string name;
    Bytes data;
  };

  virtual ~ClipboardOwner() = default;

  // Replaces the clipboard's content with these forms. True once this process owns the
  // clipboard; false when there is no display or ownership was not confirmed within `wait`
  // (the content may still be offered shortly after). Thread-safe.
  virtual bool offer(std::vector<Target> targets, std::chrono::milliseconds wait) = 0;
};

// The X11 CLIPBOARD selection of the display named in DISPLAY, owned by a thread of its own
// that connects at the first offer (and again after the display went away). It answers
// TARGETS, TIMESTAMP and each offered form, sending large ones in increments.
std::shared_ptr<ClipboardOwner> makeClipboardOwner();

}  // namespace quillane
