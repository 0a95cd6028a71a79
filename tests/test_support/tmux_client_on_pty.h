#pragma once
// A tmux server of the test's own (its socket in a fresh folder, a clean environment with
// TERM=xterm-256color and a UTF-8 locale, "/bin/sh" as the shell) holding one session of a fixed
// size without a status line, and a tmux client attached to it on a pseudo-terminal of the same
// size. What the client prints is what a phone's terminal receives from a live terminal; what is
// written to it arrives as keystrokes. The destructor ends the client (its child) by its process
// id and the server through a descriptor held since it started.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "test_support/process_handle.h"
#include "test_support/temp_dir.h"

namespace quillane {

class TmuxClientOnPTY {
 public:
  // Throws std::runtime_error when the server or the client cannot be started.
  TmuxClientOnPTY(int columns, int rows);
  ~TmuxClientOnPTY();
  TmuxClientOnPTY(const TmuxClientOnPTY&) = delete;
  TmuxClientOnPTY& operator=(const TmuxClientOnPTY&) = delete;

  static bool tmuxAvailable();

  // What the client printed since the last call: waits up to `wait` for the first bytes, then
  // takes what follows without a pause. Empty when nothing came.
  std::string read(std::chrono::milliseconds wait);
  // Into the client's terminal, as typed keys or a terminal's replies.
  void write(std::string_view bytes);
  // Gives the client's terminal a new size (the client is told by SIGWINCH and tmux redraws).
  void resize(int columns, int rows);

  // Runs tmux with `arguments` against this server; returns its standard output.
  std::string tmux(const std::string& arguments) const;
  // The text of the session's pane: one line per row, trailing spaces removed, each ending in
  // "\n".
  std::string capturePane() const { return tmux("capture-pane -p -t check"); }

  // The working folder of the session's shell, also its home.
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempDir folder_;
  std::string socket_;
  ProcessHandle server_;
  pid_t clientPid_ = -1;
  int master_ = -1;
};

}  // namespace quillane
