#pragma once
// Starts the tests' Wayland recording client (tests/tools/wayland_recording_client.cpp) in a
// compositor's session. Header-only.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/spawned_process.h"

namespace quillane {

// The client with `arguments`, its environment the session's `environment`, once its picture is
// on the screen; null when it does not get there within `limit`.
inline std::unique_ptr<SpawnedProcess> startWaylandRecorder(
    const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit) {
  std::vector<std::string> argv{QUILLANE_WAYLAND_RECORDER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto recorder = std::make_unique<SpawnedProcess>(argv, environment);
  if (recorder->waitForLine("ready", limit) < 0) return nullptr;
  return recorder;
}

// Where the recorder's window had the pointer when it got the first press of `button` at or after
// index `from`: the "X Y" of the last "pointer_enter" or "motion" line before that press (a
// pointer that comes onto the window is reported by its entry at the point, with no motion
// there); none when no such press came, or came before the window had the pointer.
inline std::optional<std::string> pointerAtPress(const std::vector<std::string>& lines, int button,
                                                 std::size_t from = 0) {
  const std::string press = "button_press " + std::to_string(button);
  std::optional<std::string> at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i >= from && line == press) return at;
    for (const std::string_view kind : {"pointer_enter ", "motion "}) {
      if (line.starts_with(kind)) at = line.substr(kind.size());
    }
  }
  return std::nullopt;
}

// The text the recorder's window was typed, rebuilt from its lines from index `from` on: each
// key press's text in order, a new line for Return; keys that type nothing (Shift) add nothing.
inline std::string typedTextOf(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string typed;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with("key_press ")) continue;
    const std::size_t space = line.find(' ', 10);
    if (space == std::string::npos) continue;
    if (line.compare(10, space - 10, "0xff0d") == 0) {
      typed += '\n';
    } else {
      typed += line.substr(space + 1);
    }
  }
  return typed;
}

// What a toolkit's text field in the recorder's window would hold after its lines from index
// `from` on: each "text" line's text in order (a Unicode entry's character included), a new line
// for Return.
inline std::string fieldTextOf(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string typed;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with("text ")) {
      typed += lines[i].substr(5);
    } else if (lines[i].starts_with("key_press 0xff0d ")) {
      typed += '\n';
    }
  }
  return typed;
}

}  // namespace quillane
