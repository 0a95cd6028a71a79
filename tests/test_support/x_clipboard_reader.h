#pragma once
// What another program sees on an X display's clipboard, read with xclip; and DISPLAY pointed at
// a test's display for the code under test. Header-only.
#include <stdlib.h>

#include <optional>
#include <string>

#include "test_support/shell_command_output.h"

namespace quillane {

// Runs `command` through the shell with DISPLAY set to `display`, bounded to 20 s; its standard
// output.
inline std::string runOnDisplay(const std::string& display, const std::string& command) {
  return shellCommandOutput("DISPLAY=" + display + " timeout 20 " + command + " 2>/dev/null");
}

// The clipboard's content in the form `target` ("TARGETS" lists the forms), or "" when none.
inline std::string readClipboard(const std::string& display, const std::string& target) {
  return runOnDisplay(display, "xclip -o -selection clipboard -t " + target);
}

// Points DISPLAY at `display` (or removes it when empty) and restores it afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* value = ::getenv("DISPLAY")) previous_ = value;
    if (display.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display.c_str(), 1);
    }
  }
  ~ScopedDisplay() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace quillane
