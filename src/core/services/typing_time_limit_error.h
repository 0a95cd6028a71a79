#pragma once

#include <cstddef>
#include <string>

#include "core/services/partly_typed_error.h"

namespace quillane {

// An input event's text took longer to type than one event may: the first `typed` of its
// `total` characters were typed, the rest were not.
class TypingTimeLimitError : public PartlyTypedError {
 public:
  TypingTimeLimitError(std::size_t typed, std::size_t total, int limitSeconds)
      : PartlyTypedError(typed, total,
                         "one input event types for at most " + std::to_string(limitSeconds) +
                             " seconds. Send the rest in smaller pieces.") {}
};

}  // namespace quillane
