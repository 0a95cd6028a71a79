#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillane {

// An input event's text took longer to type than one event may: the first `typed` of its
// `total` characters were typed, the rest were not. Its sentence (`what()`) is what the phone
// is told.
class TypingTimeLimitError : public std::runtime_error {
 public:
  TypingTimeLimitError(std::size_t typed, std::size_t total, int limitSeconds)
      : std::runtime_error("Typed " + std::to_string(typed) + " of " + std::to_string(total) +
                           " characters: one input event types for at most " +
                           std::to_string(limitSeconds) +
                           " seconds. Send the rest in smaller pieces."),
        typed_(typed),
        total_(total) {}

  std::size_t typed() const { return typed_; }
  std::size_t total() const { return total_; }

 private:
  std::size_t typed_;
  std::size_t total_;
};

}  // namespace quillane
