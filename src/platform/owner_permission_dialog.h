#pragma once
// What a desktop with a permission dialog of its own (the desktop portal's) offers its capturer
// and injector: the owner's last refusal and the ask. A desktop without one (GNOME's) has no
// `refusal`, `ask` or `awaitAnswer`: nothing is refused and nothing is asked.
#include <optional>
#include <string>

namespace quillane {

template <class Desktop>
std::optional<std::string> ownerRefusalOf(Desktop& desktop) {
  if constexpr (requires { desktop.refusal(); }) {
    return desktop.refusal();
  } else {
    return std::nullopt;
  }
}

template <class Desktop>
void askOwnerOf(Desktop& desktop) {
  if constexpr (requires { desktop.ask(); }) desktop.ask();
}

template <class Desktop>
void awaitOwnerAnswerOf(Desktop& desktop) {
  if constexpr (requires { desktop.awaitAnswer(); }) desktop.awaitAnswer();
}

}  // namespace quillane
