#include "shared/crypto/secure_random.h"

#include <openssl/rand.h>

#include <climits>

namespace quillane {

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  if (count > static_cast<std::size_t>(INT_MAX) ||
      (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)) {
    throw RandomSourceFailure();
  }
  return out;
}

}  // namespace quillane
