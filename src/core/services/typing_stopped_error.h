#pragma once

#include <cstddef>

#include "core/services/partly_typed_error.h"

namespace quillane {

// An input event's text stopped being typed because its phone was revoked meanwhile: the first
// `typed` of its `total` characters were typed, the rest were not.
class TypingStoppedError : public PartlyTypedError {
 public:
  TypingStoppedError(std::size_t typed, std::size_t total)
      : PartlyTypedError(typed, total,
                         "this phone was revoked on the Mac, so the rest was not typed.") {}
};

}  // namespace quillane
