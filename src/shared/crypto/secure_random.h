#pragma once

#include <cstddef>
#include <stdexcept>

#include "shared/text/bytes.h"

namespace quillane {

// The system random source (OpenSSL's DRBG). A value is never formed from a source that
// reported a failure: the call throws instead.
class RandomSourceFailure : public std::runtime_error {
 public:
  RandomSourceFailure() : std::runtime_error("the system random source failed") {}
};

Bytes secureRandomBytes(std::size_t count);

}  // namespace quillane
