#pragma once

#include <cstddef>

#include "core/services/partly_typed_error.h"

namespace quillane {

// An input event's text stopped being typed because the desktop stopped taking keys (its
// compositor or X server went away, or the sharing session broke): the first `typed` of its
// `total` characters were typed, the rest were not.
class TypingInterruptedError : public PartlyTypedError {
 public:
  TypingInterruptedError(std::size_t typed, std::size_t total)
      : PartlyTypedError(typed, total,
                         "the desktop stopped taking keys, so the rest was not typed.") {}
};

}  // namespace quillane
