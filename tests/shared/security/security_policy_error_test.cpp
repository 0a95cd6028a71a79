#include "shared/security/security_policy_error.h"

#include <gtest/gtest.h>

#include "shared/crypto/quillane_crypto_error.h"

namespace quillane {
namespace {

using Case = SecurityPolicyError::Case;

TEST(SecurityPolicyError, SentencesInsertValuesUnchanged) {
  struct Row {
    SecurityPolicyError error;
    std::string sentence;
  } rows[] = {
      {SecurityPolicyError::rateLimitExceeded("frame:phone-1", 7),
       "Rate limit exceeded for frame:phone-1. Retry after 7s."},
      {SecurityPolicyError::deviceNotPaired(""), "Device  is not paired with this Mac."},
      {SecurityPolicyError::deviceRevoked("p"), "Device p has been revoked by the Mac owner."},
      {SecurityPolicyError::commandForbiddenBySecurityRule(""),
       "Command blocked by security invariant: "},
      {SecurityPolicyError::approvalPendingNotFound("A1"), "Pending approval item A1 not found."},
      {SecurityPolicyError::macTCCPermissionMissing("Accessibility (CGEvent Post)"),
       "macOS permission required: Accessibility (CGEvent Post). Grant in System Settings -> "
       "Privacy & Security."},
      {SecurityPolicyError::plain(Case::remotePairingDisabledByPolicy),
       "Adding a phone from another phone is disabled. Turn it on at the Mac: "
       "quillane-remote-companion capabilities --enable-remote-pairing"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.what(), row.sentence);
  EXPECT_THROW(SecurityPolicyError::plain(Case::deviceRevoked), std::invalid_argument);
}

TEST(SecurityPolicyError, EqualityComparesCaseAndValues) {
  EXPECT_EQ(SecurityPolicyError::plain(Case::pairingCodeInvalid),
            SecurityPolicyError::plain(Case::pairingCodeInvalid));
  EXPECT_FALSE(SecurityPolicyError::deviceRevoked("a") == SecurityPolicyError::deviceRevoked("b"));
}

TEST(QuillaneCryptoError, SentencesWithValues) {
  EXPECT_STREQ(QuillaneCryptoError::timestampSkewExceeded(130.04).what(),
               "Frame timestamp skew (130.0s) exceeded maximum allowed window.");
  EXPECT_STREQ(QuillaneCryptoError::keychainFailure(-25300).what(),
               "Keychain operation failed with OSStatus -25300.");
  EXPECT_STREQ(QuillaneCryptoError::replayAttackDetected(5, 9).what(),
               "Replay or out-of-order frame rejected (received seq 5, last accepted 9).");
  EXPECT_EQ(QuillaneCryptoError::sessionExpired(), QuillaneCryptoError::sessionExpired());
  EXPECT_FALSE(QuillaneCryptoError::replayAttackDetected(1, 2) ==
               QuillaneCryptoError::replayAttackDetected(1, 3));
}

}  // namespace
}  // namespace quillane
