#pragma once
// Sets a test or benchmark program apart from the machine's user. Before any test (or thread)
// starts, the process gets a fresh folder of its own as its home, its tmux socket folder and its
// runtime folder, and addresses where nothing answers as its sound server and system bus; the
// display, the session bus and the tmux client it was started from are forgotten. A test that
// needs one of those starts its own (see tests/test_support) and points the process or its
// children at it, so no test reaches, changes or writes anything of the machine's user,
// whatever the shell that ran the tests had set. The caller removes the folder at exit.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace quillane {

// Gives the process the environment described above; returns its folder.
inline std::filesystem::path isolateFromTheMachinesUser() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillane-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("cannot make the test's home folder");
    std::exit(1);
  }
  const std::filesystem::path home = pattern;
  const auto nowhere = [&](const char* name) { return (home / name).string(); };
  for (const char* name : {"HOME", "TMUX_TMPDIR", "XDG_RUNTIME_DIR"}) {
    ::setenv(name, home.c_str(), 1);
  }
  ::setenv("PULSE_SERVER", ("unix:" + nowhere("no-sound-server")).c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere("no-system-bus")).c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TMUX",
                           "TMUX_PANE", "PULSE_COOKIE", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                           "XDG_STATE_HOME", "XDG_CACHE_HOME", "RELAY_CHANNEL_SECRET"}) {
    ::unsetenv(name);
  }
  return home;
}

}  // namespace quillane
