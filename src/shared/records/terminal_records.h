#pragma once

// Terminal traffic between the phone and the host: one-shot input into a tmux session, resize
// requests, the host's text answers, tmux session control and live terminal stream frames.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/json/enum_traits.h"
#include "shared/json/json_coding.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

// The keys a phone can send without typing text.
enum class MobileSpecialKey {
  escape,
  tab,
  ctrlC,
  ctrlD,
  ctrlZ,
  ctrlL,
  tmuxPrefixCtrlB,
  arrowUp,
  arrowDown,
  arrowLeft,
  arrowRight,
  home,
  end,
};

template <>
struct EnumTraits<MobileSpecialKey> {
  static constexpr std::string_view name = "MobileSpecialKey";
  static constexpr std::array cases{
      std::pair{MobileSpecialKey::escape, std::string_view("ESC")},
      std::pair{MobileSpecialKey::tab, std::string_view("TAB")},
      std::pair{MobileSpecialKey::ctrlC, std::string_view("CTRL_C")},
      std::pair{MobileSpecialKey::ctrlD, std::string_view("CTRL_D")},
      std::pair{MobileSpecialKey::ctrlZ, std::string_view("CTRL_Z")},
      std::pair{MobileSpecialKey::ctrlL, std::string_view("CTRL_L")},
      std::pair{MobileSpecialKey::tmuxPrefixCtrlB, std::string_view("TMUX_CTRL_B")},
      std::pair{MobileSpecialKey::arrowUp, std::string_view("ARROW_UP")},
      std::pair{MobileSpecialKey::arrowDown, std::string_view("ARROW_DOWN")},
      std::pair{MobileSpecialKey::arrowLeft, std::string_view("ARROW_LEFT")},
      std::pair{MobileSpecialKey::arrowRight, std::string_view("ARROW_RIGHT")},
      std::pair{MobileSpecialKey::home, std::string_view("HOME")},
      std::pair{MobileSpecialKey::end, std::string_view("END")},
  };
};

// The bytes a terminal expects for the key: one control character, or ESC "[" and a letter for
// the cursor keys (right is "C", left is "D"). The phone's side writes these into its terminal;
// the host hands special keys to tmux by tmux's own key names instead.
constexpr std::string_view terminalByteSequence(MobileSpecialKey key) {
  switch (key) {
    case MobileSpecialKey::escape:
      return "\x1b";
    case MobileSpecialKey::tab:
      return "\x09";
    case MobileSpecialKey::ctrlC:
      return "\x03";
    case MobileSpecialKey::ctrlD:
      return "\x04";
    case MobileSpecialKey::ctrlZ:
      return "\x1a";
    case MobileSpecialKey::ctrlL:
      return "\x0c";
    case MobileSpecialKey::tmuxPrefixCtrlB:
      return "\x02";
    case MobileSpecialKey::arrowUp:
      return "\x1b[A";
    case MobileSpecialKey::arrowDown:
      return "\x1b[B";
    case MobileSpecialKey::arrowLeft:
      return "\x1b[D";
    case MobileSpecialKey::arrowRight:
      return "\x1b[C";
    case MobileSpecialKey::home:
      return "\x1b[H";
    case MobileSpecialKey::end:
      return "\x1b[F";
  }
  return {};
}

// One piece of one-shot input for a tmux session. For the safety checks the host classifies
// `rawText` when present, else the special key's raw value; when it runs the input, a special
// key takes precedence and text is typed (followed by Enter) only when not empty.
struct TerminalInputCommand {
  std::string tmuxSessionName;
  std::optional<std::string> rawText;
  std::optional<MobileSpecialKey> specialKey;
  // Where the session is created if it does not exist yet; the home folder when absent.
  std::optional<std::string> workingDirectory;

  bool operator==(const TerminalInputCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static TerminalInputCommand decodeMembers(const JsonObjectReader& in);
};

// A resize request for a tmux session. Live terminals resize through TerminalStreamFrame.
struct TerminalResizeCommand {
  std::string tmuxSessionName;
  std::int64_t columns = 0;
  std::int64_t rows = 0;

  bool operator==(const TerminalResizeCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static TerminalResizeCommand decodeMembers(const JsonObjectReader& in);
};

// The host's text answer to one-shot input, tmux control and approval decisions.
struct TerminalOutputEvent {
  std::string tmuxSessionName;
  // Captured pane text, a command result or a notice sentence.
  std::string text;
  // True when `text` is a policy notice rather than terminal output.
  bool isGatedNotice = false;
  Date timestamp;

  bool operator==(const TerminalOutputEvent&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static TerminalOutputEvent decodeMembers(const JsonObjectReader& in);
};

enum class TmuxActionType { listOrEnsure, attachOrCreate, captureSnapshot };

template <>
struct EnumTraits<TmuxActionType> {
  static constexpr std::string_view name = "TmuxActionType";
  static constexpr std::array cases{
      std::pair{TmuxActionType::listOrEnsure, std::string_view("LIST_OR_ENSURE")},
      std::pair{TmuxActionType::attachOrCreate, std::string_view("ATTACH_OR_CREATE")},
      std::pair{TmuxActionType::captureSnapshot, std::string_view("CAPTURE_SNAPSHOT")},
  };
};

struct TmuxSessionControlCommand {
  TmuxActionType action{};
  std::string sessionName;
  // Folder for the session when it has to be created.
  std::optional<std::string> projectPath;

  bool operator==(const TmuxSessionControlCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static TmuxSessionControlCommand decodeMembers(const JsonObjectReader& in);
};

// One frame of a live terminal stream, in either direction, for the open, data and close
// messages. The tmux session name names the stream.
struct TerminalStreamFrame {
  std::string tmuxSessionName;
  // Terminal bytes in standard base64: keystrokes from the phone, output from the host.
  std::optional<std::string> dataBase64;
  // Size in character cells: asked for by the phone, reported by the host on open.
  std::optional<std::int64_t> columns;
  std::optional<std::int64_t> rows;
  // Set on a frame that ends the stream or refuses to open it.
  std::optional<bool> ended;
  // A sentence for the owner explaining a refusal or the end.
  std::optional<std::string> notice;

  // Builds a frame from raw bytes; absent or empty bytes leave `dataBase64` absent, so no frame
  // built here ever carries an empty data text.
  static TerminalStreamFrame make(std::string tmuxSessionName, std::optional<ByteView> data,
                                  std::optional<std::int64_t> columns,
                                  std::optional<std::int64_t> rows, std::optional<bool> ended,
                                  std::optional<std::string> notice);

  // The bytes of `dataBase64`; absent when it is absent or not valid base64.
  std::optional<Bytes> data() const;

  bool operator==(const TerminalStreamFrame&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static TerminalStreamFrame decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
