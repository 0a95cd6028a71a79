#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "shared/crypto/quillane_crypto_error.h"

namespace quillane::testing_support {

// The case of the QuillaneCryptoError that `operation` throws; records a test failure (and
// answers `replayAttackDetected`) when it throws none.
inline QuillaneCryptoError::Case thrownCryptoErrorCase(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const QuillaneCryptoError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no QuillaneCryptoError was thrown";
  return QuillaneCryptoError::Case::replayAttackDetected;
}

}  // namespace quillane::testing_support
