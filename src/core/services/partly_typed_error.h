#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillane {

// An input event's text was typed in part: the first `typed` of its `total` characters, the rest
// not. Its sentence (`what()`) says so, then why; it is what the phone is told.
class PartlyTypedError : public std::runtime_error {
 public:
  std::size_t typed() const { return typed_; }
  std::size_t total() const { return total_; }

 protected:
  PartlyTypedError(std::size_t typed, std::size_t total, const std::string& why)
      : std::runtime_error("Typed " + std::to_string(typed) + " of " + std::to_string(total) +
                           " characters: " + why),
        typed_(typed),
        total_(total) {}

 private:
  std::size_t typed_;
  std::size_t total_;
};

}  // namespace quillane
