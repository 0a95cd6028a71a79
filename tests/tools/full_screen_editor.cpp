// A small full-screen editor for the terminal tests, in place of a system editor that a minimal
// machine lacks: `quillane_full_screen_editor FILE` shows the file on the alternate screen with a
// status line at the bottom that always names it and the size it was drawn for ("FILE" N lines,
// COLUMNSxROWS, in reverse video), and redraws whenever the terminal's size changes. It never
// writes the file.
//
// Keys, as in vi: G and g go to the last and the first line, j and k move down and up, o opens a
// line below the cursor and starts inserting (Escape stops, Return opens another line,
// Backspace takes back a character), and ":q" or ":q!" with Return leaves, restoring the
// screen that was there before. Moving past the bottom row scrolls the text rows by one inside
// a scrolling region, the way editors keep the status line still.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The columns `text` takes on a terminal, and how many of its bytes fit in `columns`.
struct Fit {
  std::size_t bytes = 0;
  int width = 0;
};

Fit fitting(const std::string& text, int columns) {
  Fit fit;
  std::mbstate_t state{};
  while (fit.bytes < text.size()) {
    wchar_t character = 0;
    const std::size_t length =
        std::mbrtowc(&character, text.data() + fit.bytes, text.size() - fit.bytes, &state);
    if (length == 0 || length > text.size()) break;  // malformed: show no further
    const int width = std::max(0, ::wcwidth(character));
    if (fit.width + width > columns) break;
    fit.width += width;
    fit.bytes += length;
  }
  return fit;
}

void eraseLastCharacter(std::string& text) {
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((last & 0xC0) != 0x80) break;  // not a continuation byte: the character is gone
  }
}

class Editor {
 public:
  Editor(std::string name, std::vector<std::string> lines)
      : name_(std::move(name)), lines_(std::move(lines)) {
    if (lines_.empty()) lines_.emplace_back();
    readSize();
  }

  // Handles one byte of input; false once the editor is to leave.
  bool key(char byte) {
    switch (mode_) {
      case Mode::normal:
        return normalKey(byte);
      case Mode::insert:
        insertKey(byte);
        return true;
      case Mode::command:
        return commandKey(byte);
    }
    return true;
  }

  void resized() {
    readSize();
    keepCursorShown();
    redraw();
  }

  void redraw() {
    std::string out = "\x1b[?25l";
    for (int row = 0; row < textRows(); ++row) drawRow(out, row);
    drawStatus(out);
    placeCursor(out);
    out += "\x1b[?25h";
    write(out);
  }

  static void write(const std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t count = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (count <= 0) return;
      done += static_cast<std::size_t>(count);
    }
  }

 private:
  enum class Mode { normal, insert, command };

  int textRows() const { return std::max(1, rows_ - 1); }

  void readSize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      columns_ = size.ws_col;
      rows_ = size.ws_row;
    }
  }

  void keepCursorShown() {
    top_ = std::clamp(top_, std::max(0, cursor_ - textRows() + 1), cursor_);
  }

  void drawRow(std::string& out, int row) {
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    const int line = top_ + row;
    if (line < static_cast<int>(lines_.size())) {
      const std::string& text = lines_[static_cast<std::size_t>(line)];
      out.append(text, 0, fitting(text, columns_).bytes);
    } else {
      out += "~";
    }
    out += "\x1b[K";
  }

  void drawStatus(std::string& out) {
    std::string status;
    if (mode_ == Mode::command) {
      status = ":" + command_;
    } else {
      status = "\"" + name_ + "\" " + std::to_string(lines_.size()) + " lines, " +
               std::to_string(columns_) + "x" + std::to_string(rows_);
      if (mode_ == Mode::insert) status += " -- INSERT --";
    }
    out += "\x1b[" + std::to_string(rows_) + ";1H\x1b[7m";
    out.append(status, 0, fitting(status, columns_).bytes);
    out += "\x1b[m\x1b[K";
  }

  void placeCursor(std::string& out) {
    if (mode_ == Mode::command) {
      const int column = std::min(columns_, 2 + static_cast<int>(command_.size()));
      out += "\x1b[" + std::to_string(rows_) + ";" + std::to_string(column) + "H";
      return;
    }
    const std::string& text = lines_[static_cast<std::size_t>(cursor_)];
    const int column =
        mode_ == Mode::insert ? std::min(columns_ - 1, fitting(text, columns_).width) : 0;
    out += "\x1b[" + std::to_string(cursor_ - top_ + 1) + ";" + std::to_string(column + 1) + "H";
  }

  // Moves the cursor to `line`: one row past the bottom scrolls the text rows inside a
  // scrolling region and draws the new bottom row; any other jump redraws everything.
  void moveTo(int line) {
    line = std::clamp(line, 0, static_cast<int>(lines_.size()) - 1);
    const int bottom = top_ + textRows() - 1;
    cursor_ = line;
    if (line == bottom + 1) {
      ++top_;
      std::string out = "\x1b[1;" + std::to_string(textRows()) + "r\x1b[" +
                        std::to_string(textRows()) + ";1H\n\x1b[r";
      drawRow(out, textRows() - 1);
      drawStatus(out);
      placeCursor(out);
      write(out);
      return;
    }
    keepCursorShown();
    redraw();
  }

  void openLineBelow() {
    lines_.insert(lines_.begin() + cursor_ + 1, std::string());
    mode_ = Mode::insert;
    if (cursor_ + 1 > top_ + textRows() - 1) {
      moveTo(cursor_ + 1);
    } else {
      ++cursor_;
      redraw();  // the rows below the new line move down
    }
  }

  bool normalKey(char byte) {
    switch (byte) {
      case 'G':
        moveTo(static_cast<int>(lines_.size()) - 1);
        break;
      case 'g':
        moveTo(0);
        break;
      case 'j':
        moveTo(cursor_ + 1);
        break;
      case 'k':
        moveTo(cursor_ - 1);
        break;
      case 'o':
        openLineBelow();
        break;
      case ':':
        mode_ = Mode::command;
        command_.clear();
        redraw();
        break;
      default:
        break;
    }
    return true;
  }

  void insertKey(char byte) {
    std::string& text = lines_[static_cast<std::size_t>(cursor_)];
    if (byte == '\x1b') {
      mode_ = Mode::normal;
    } else if (byte == '\r') {
      openLineBelow();
      return;
    } else if (byte == '\x7f' || byte == '\b') {
      eraseLastCharacter(text);
    } else if (static_cast<unsigned char>(byte) >= 0x20) {
      text.push_back(byte);
    }
    std::string out;
    drawRow(out, cursor_ - top_);
    drawStatus(out);
    placeCursor(out);
    write(out);
  }

  bool commandKey(char byte) {
    if (byte == '\r') {
      if (command_ == "q" || command_ == "q!") return false;
      mode_ = Mode::normal;
    } else if (byte == '\x1b') {
      mode_ = Mode::normal;
    } else if (byte == '\x7f' || byte == '\b') {
      if (command_.empty()) {
        mode_ = Mode::normal;
      } else {
        command_.pop_back();
      }
    } else if (static_cast<unsigned char>(byte) >= 0x20) {
      command_.push_back(byte);
    }
    redraw();
    return true;
  }

  std::string name_;
  std::vector<std::string> lines_;
  int columns_ = 80;
  int rows_ = 24;
  int top_ = 0;
  int cursor_ = 0;
  Mode mode_ = Mode::normal;
  std::string command_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::setlocale(LC_ALL, "");
  std::vector<std::string> lines;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // Size changes arrive on a descriptor, beside the keys.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &winch, nullptr);
  const int resizes = ::signalfd(-1, &winch, SFD_CLOEXEC);

  termios saved{};
  const bool onTerminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (onTerminal) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  Editor::write("\x1b[?1049h\x1b[H\x1b[2J");

  Editor editor(argv[1], std::move(lines));
  editor.redraw();
  for (bool running = true; running;) {
    pollfd ready[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = resizes, .events = POLLIN, .revents = 0}};
    if (::poll(ready, resizes >= 0 ? 2 : 1, -1) < 0) continue;
    if (ready[1].revents & POLLIN) {
      signalfd_siginfo info;
      [[maybe_unused]] const auto taken = ::read(resizes, &info, sizeof info);
      editor.resized();
    }
    if (ready[0].revents & (POLLIN | POLLHUP)) {
      char bytes[256];
      const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
      if (count <= 0) break;  // the terminal has gone
      for (ssize_t i = 0; i < count && running; ++i) running = editor.key(bytes[i]);
    }
  }

  Editor::write("\x1b[?1049l");
  if (onTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return 0;
}
