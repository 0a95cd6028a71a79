// The emulator against real tmux: programs run in a tmux session, a tmux client draws it on a
// pseudo-terminal, the emulator is fed what the client prints (its replies go back to the
// client), and its screen must read the same as `tmux capture-pane` of the pane, with the cursor
// in the same place. Keys are typed through the key encoder. The full-screen program is the
// tests' own editor (tests/tools), whose status line keeps naming its file through redraws.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "phone/terminal/terminal_emulator.h"
#include "phone/terminal/terminal_key_encoder.h"
#include "test_support/tmux_client_on_pty.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TerminalEmulatorAgainstTmux : public ::testing::Test {
 protected:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 24;

  void SetUp() override {
    if (!TmuxClientOnPTY::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    tmux_ = std::make_unique<TmuxClientOnPTY>(kColumns, kRows);
    terminal_.onResponse = [this](ByteView reply) { tmux_->write(toString(reply)); };
  }

  // Types `keys` one by one as the phone would; "\r" is the Return key.
  void type(std::string_view keys) {
    for (char key : keys) {
      const TerminalKey pressed = key == '\r' ? TerminalKey::named(TerminalKey::Kind::enter)
                                              : TerminalKey::character(std::string(1, key));
      tmux_->write(toString(
          TerminalKeyEncoder::encode(pressed, false, false, terminal_.applicationCursorKeys())));
    }
  }

  // Feeds the client's output until the pane shows `marker` and the emulator's screen and
  // cursor are those of the pane.
  void expectSameScreenOnceShowing(std::string_view marker) {
    const auto deadline = Clock::now() + 20s;
    std::string pane;
    std::string cursor;
    while (Clock::now() < deadline) {
      const std::string output = tmux_->read(100ms);
      if (!output.empty()) {
        terminal_.feed(output);
        continue;  // read on until the client is quiet
      }
      pane = tmux_->capturePane();
      cursor = tmux_->tmux("display-message -p -t check '#{cursor_x},#{cursor_y}'");
      if (pane.find(marker) != std::string::npos && terminal_.screenText() + "\n" == pane &&
          emulatorCursor() == cursor) {
        return;
      }
    }
    ADD_FAILURE() << "waiting for \"" << marker << "\"\n--- pane (cursor " << cursor << ")\n"
                  << pane << "--- emulator (cursor " << emulatorCursor() << ")\n"
                  << terminal_.screenText();
  }

  std::string emulatorCursor() const {
    return std::to_string(terminal_.cursorX()) + "," + std::to_string(terminal_.cursorY()) + "\n";
  }

  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(tmux_->folder() / name) << content;
  }

  // Starts the editor on `file` in the pane's shell.
  void edit(const std::string& file) {
    type("'" + std::string(QUILLANE_FULL_SCREEN_EDITOR) + "' " + file + "\r");
  }

  std::unique_ptr<TmuxClientOnPTY> tmux_;
  TerminalEmulator terminal_{kColumns, kRows};
};

TEST_F(TerminalEmulatorAgainstTmux, ColouredListingAndScrolling) {
  for (const char* name : {"alpha.txt", "beta.log", "gamma.tar.gz", "中文名.txt"}) {
    writeFile(name, "x");
  }
  type("mkdir -p folder.d && touch run.sh && chmod +x run.sh\r");
  type("ls --color=always -C; echo LISTED-$((40+2))\r");
  expectSameScreenOnceShowing("LISTED-42");

  // More lines than the screen holds: tmux scrolls.
  type(
      "seq 1 60 | awk '{printf \"\\033[3%dmline %s\\033[m\\n\", $1%7+1, $1}'; "
      "echo SEQ-$((40+2))\r");
  expectSameScreenOnceShowing("SEQ-42");
  type("clear; printf 'cleared\\n'\r");
  expectSameScreenOnceShowing("cleared\n");
}

TEST_F(TerminalEmulatorAgainstTmux, WideAndCombiningCharacters) {
  // Written by printf from octal escapes, so that the typed command is plain ASCII.
  type(
      "printf 'wide \\344\\270\\255\\346\\226\\207 e\\314\\201 a\\314\\210\\314\\201 "
      "\\360\\237\\230\\200 end\\n'; echo WIDE-$((40+2))\r");
  expectSameScreenOnceShowing("WIDE-42");

  // A row of wide characters that does not fit: the one that would straddle the edge wraps.
  type(
      "printf 'x'; for i in $(seq 1 45); do printf '\\344\\270\\255'; done; "
      "printf '\\n'; echo WRAP-$((40+2))\r");
  expectSameScreenOnceShowing("WRAP-42");
}

TEST_F(TerminalEmulatorAgainstTmux, AFullScreenEditorOpensAndLeavesAFile) {
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += "line " + std::to_string(i) + " of the notes\n";
  writeFile("notes.txt", lines);
  type("echo BEFORE-$((40+2))\r");
  expectSameScreenOnceShowing("BEFORE-42");

  edit("notes.txt");
  expectSameScreenOnceShowing("\"notes.txt\" 40 lines, 80x24");
  type("Gonew last line\x1b");
  expectSameScreenOnceShowing("new last line");
  type(":q!\r");
  expectSameScreenOnceShowing("BEFORE-42");
  EXPECT_TRUE(terminal_.isAlternateScreen());  // the tmux client's own screen
  type("echo AFTER-$((40+2))\r");
  expectSameScreenOnceShowing("AFTER-42");
}

TEST_F(TerminalEmulatorAgainstTmux, AProgramOnTheAlternateScreen) {
  type("echo MAIN-$((40+2))\r");
  expectSameScreenOnceShowing("MAIN-42");
  type(
      "printf '\\033[?1049h\\033[2J\\033[5;10H\\033[1;44malternate\\033[m\\033[10;3r\\033[10;1H"
      "\\n\\n\\nregion'; read answer; printf '\\033[?1049l'\r");
  expectSameScreenOnceShowing("alternate");
  type("\r");
  expectSameScreenOnceShowing("MAIN-42");
}

TEST_F(TerminalEmulatorAgainstTmux, FollowsTheWindowThroughResizes) {
  type("seq 1 40; echo SHELL-$((40+2))\r");
  expectSameScreenOnceShowing("SHELL-42");
  for (auto [columns, rows] : {std::pair{100, 30}, {50, 12}, {80, 24}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    tmux_->resize(columns, rows);
    terminal_.resize(columns, rows);
    expectSameScreenOnceShowing("SHELL-42");
  }

  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "row " + std::to_string(i) + " 中文 of a file\n";
  writeFile("rows.txt", lines);
  edit("rows.txt");
  expectSameScreenOnceShowing("\"rows.txt\" 60 lines, 80x24");
  for (auto [columns, rows] : {std::pair{61, 20}, {90, 30}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows) + " in the editor");
    tmux_->resize(columns, rows);
    terminal_.resize(columns, rows);
    // The editor's status line names the size it drew for.
    expectSameScreenOnceShowing("\"rows.txt\" 60 lines, " + std::to_string(columns) + "x" +
                                std::to_string(rows));
  }
  type(":q!\r");
  expectSameScreenOnceShowing("SHELL-42");
}

}  // namespace
}  // namespace quillane
