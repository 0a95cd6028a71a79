#include "shared/security/security_policy_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"
#include "shared/records/protocol_constants.h"
#include "shared/records/remote_application_payload.h"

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

std::string decodingErrorText(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const DecodingError& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected a decoding error";
  return {};
}

TEST(EchoedSenderValues, ErrorsQuoteAHugeValueByAShortPrefix) {
  // A megabyte sent in one value comes back as its first 64 bytes and an ellipsis.
  const std::string sent(1 << 20, 'x');
  const std::string echoed = std::string(64, 'x') + "\u2026";
  struct Row {
    const char* name;
    std::function<std::string()> text;
    std::string sentence;
  } rows[] = {
      {"enumeration in a payload",
       [&] {
         return decodingErrorText([&] {
           decodeJson<RemoteApplicationPayload>(Json{{"type", sent}}, DateForm::wireMillis);
         });
       },
       "\"type\": Cannot initialize ApplicationPayloadType from invalid String value " + echoed},
      {"peer role",
       [&] {
         return decodingErrorText([&] { decodeJson<PeerRole>(Json(sent), DateForm::wireMillis); });
       },
       "Cannot initialize PeerRole from invalid String value " + echoed},
      {"unpaired device",
       [&] { return std::string(SecurityPolicyError::deviceNotPaired(sent).what()); },
       "Device " + echoed + " is not paired with this Mac."},
      {"revoked device",
       [&] { return std::string(SecurityPolicyError::deviceRevoked(sent).what()); },
       "Device " + echoed + " has been revoked by the Mac owner."},
      {"approval id",
       [&] { return std::string(SecurityPolicyError::approvalPendingNotFound(sent).what()); },
       "Pending approval item " + echoed + " not found."},
      {"rate limit key",
       [&] { return std::string(SecurityPolicyError::rateLimitExceeded(sent, 3).what()); },
       "Rate limit exceeded for " + echoed + ". Retry after 3s."},
  };
  for (const auto& row : rows) {
    const std::string text = row.text();
    // Checked by size first, so that a failure does not print the megabyte.
    ASSERT_LT(text.size(), 256u) << row.name;
    EXPECT_EQ(text, row.sentence) << row.name;
  }
  EXPECT_EQ(SecurityPolicyError::deviceNotPaired(sent).value(), sent);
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
