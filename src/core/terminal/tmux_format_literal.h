#pragma once
// tmux reads some command arguments as formats: in the folder of `new-session -c`, for one,
// "#(command)" runs a command and "#{...}" or "#S" are replaced. A text that must reach tmux as
// it stands, a project folder from the owner's list or a folder the phone names, is passed with
// every "#" doubled, which tmux reads back as one "#".
#include <string>
#include <string_view>

namespace quillane {

inline std::string tmuxFormatLiteral(std::string_view text) {
  std::string literal;
  literal.reserve(text.size());
  for (const char c : text) {
    literal += c;
    if (c == '#') literal += '#';
  }
  return literal;
}

}  // namespace quillane
