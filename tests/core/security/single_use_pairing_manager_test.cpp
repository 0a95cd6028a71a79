#include "core/security/single_use_pairing_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/security/dropped_refusal_report.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "core/security/unproven_refusal_audit.h"
#include "phone/pairing/phone_pairing.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/pairing/pairing_link.h"
#include "shared/security/security_policy_error.h"
#include "shared/storage/secure_file.h"
#include "shared/text/uuid.h"
#include "test_support/manual_time_source.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Manager = SingleUsePairingManager;
using PolicyCase = SecurityPolicyError::Case;

const Date kNow = Date::fromSecondsSince1970(1'800'000'000.25);

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

DeviceKeyPairMaterial makeDevice(std::string id, std::string name, PeerRole role) {
  return DeviceKeyPairMaterial(std::move(id), std::move(name), role, Ed25519PrivateKey::generate(),
                               X25519PrivateKey::generate(), Date::fromSecondsSince1970(1.7e9));
}

class SingleUsePairingManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path storePath = dir.path() / "config" / "pending-pairings.json";
  DeviceKeyPairMaterial host =
      makeDevice("3F2C1A9E-8B7D-4C6E-9F10-2A3B4C5D6E7F", "Studio Mac", PeerRole::macCompanion);
  DeviceKeyPairMaterial phone = makeDevice("phone-4711", "Ada's phone", PeerRole::iphoneClient);
  PairedDeviceRegistry registry{dir.path() / "config" / "paired-devices.json"};
  SlidingWindowRateLimiter limiter{1000, 60};
  SanitizedAuditLogger audit;

  PairingChallengeDisplay initiate(Manager& manager, double ttl = 90, Date now = kNow) {
    return manager.initiateLocalOwnerPairing(host.publicIdentity(), ttl, "http://127.0.0.1:48721",
                                             now);
  }

  // The request a phone holding `code` sends, signed with its identity key.
  PairingRequestPayload request(const std::string& tokenId, const std::string& code,
                                Date timestamp = kNow) {
    return PhonePairing::makeSignedRequest(phone, tokenId, code, timestamp);
  }

  PairingResponsePayload redeem(Manager& manager, const PairingRequestPayload& payload,
                                Date now = kNow) {
    return manager.redeemPairingRequest(payload, host, registry, limiter, audit, now);
  }

  SanitizedAuditLogEntry lastAudit() {
    auto entries = audit.recentEntries(1);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? SanitizedAuditLogEntry{} : entries.back();
  }

  // Redeeming must be refused with `expected` and audited with `outcome`.
  template <class Error>
  void expectRefused(Manager& manager, const PairingRequestPayload& payload, Date now,
                     const Error& expected, const std::string& outcome,
                     const std::string& summary = {}) {
    const auto entriesBefore = audit.recentEntries(1000).size();
    try {
      redeem(manager, payload, now);
      ADD_FAILURE() << "redeemed; expected " << outcome;
      return;
    } catch (const Error& error) {
      EXPECT_EQ(error, expected) << error.what();
    }
    ASSERT_EQ(audit.recentEntries(1000).size(), entriesBefore + 1);
    auto entry = lastAudit();
    EXPECT_EQ(entry.eventCategory, "PAIRING");
    EXPECT_EQ(entry.deviceId, payload.clientIdentity.deviceId);
    EXPECT_EQ(entry.outcome, outcome);
    EXPECT_EQ(entry.timestamp, now);  // the request's time
    if (!summary.empty()) {
      EXPECT_EQ(entry.sanitizedSummary, SanitizedAuditLogger::scrubSecrets(summary));
    }
  }
};

SecurityPolicyError policy(PolicyCase value) { return SecurityPolicyError::plain(value); }

TEST_F(SingleUsePairingManagerTest, ChallengeHasTokenCodeAndClampedLifeAndOnlyTheKeyIsStored) {
  Manager manager(3, storePath);
  auto display = initiate(manager);

  ASSERT_EQ(display.tokenId.size(), 41u);
  EXPECT_TRUE(display.tokenId.starts_with("pair-"));
  auto uuid = display.tokenId.substr(5);
  EXPECT_TRUE(Uuid::parse(uuid));
  EXPECT_EQ(uuid, Uuid::parse(uuid)->lowerText());
  ASSERT_EQ(display.oneTimeCode.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    char c = display.oneTimeCode[i];
    if (i == 4) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_NE(std::string_view("23456789ABCDEFGHJKLMNPQRSTUVWXYZ").find(c), std::string::npos)
          << display.oneTimeCode;
    }
  }
  EXPECT_EQ(display.hostIdentity, host.publicIdentity());
  EXPECT_EQ(display.loopbackEndpoint, "http://127.0.0.1:48721");
  EXPECT_EQ(display.expiresAt, kNow + 90);

  // The file holds the derived key, never the code; folder 0700, file and lock file 0600.
  auto text = readFileIfExists(storePath);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(display.oneTimeCode), std::string::npos);
  auto stored = decodeJsonText<Manager::StoredChallenge>(
      dumpCompact(parseJsonText(*text)[display.tokenId]), DateForm::storeSeconds);
  EXPECT_EQ(stored.pairingKeyHex,
            hexEncode(CryptoUtilities::derivePairingKeyData(display.tokenId, display.oneTimeCode)));
  EXPECT_EQ(stored.createdAt.secondsSince2001(), kNow.secondsSince2001());
  EXPECT_FALSE(stored.consumed);
  EXPECT_EQ(stored.failedAttempts, 0);
  EXPECT_EQ(modeOf(storePath.parent_path()), 0700u);
  EXPECT_EQ(modeOf(storePath), 0600u);
  EXPECT_EQ(modeOf(ExclusiveFileLock::besides(storePath)), 0600u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [ttl, life] : std::vector<std::pair<double, double>>{
           {1, 5}, {5, 5}, {179.5, 179.5}, {600, 180}, {-inf, 5}, {inf, 180}, {nan, 5}}) {
    EXPECT_EQ(initiate(manager, ttl).expiresAt, kNow + life) << ttl;
  }
  EXPECT_NE(initiate(manager).oneTimeCode, initiate(manager).oneTimeCode);
  // A date the store cannot write is refused rather than spoiling the file.
  EXPECT_THROW(initiate(manager, 90, Date::fromSecondsSince1970(nan)), std::invalid_argument);
  EXPECT_NO_THROW(Manager(3, storePath).storedChallenge(display.tokenId).value());
}

// The whole exchange as the two peers run it: the owner's challenge travels as a pairing link,
// the phone reads it, proves the code and signs; the host enforces the attempt limit, answers,
// repeats its answer for a resend and locks a challenge out; the phone unwraps the relay secret.
TEST_F(SingleUsePairingManagerTest, PhonePairsFromALinkAndUnwrapsTheRelaySecret) {
  const std::string channelId = "qlc-0123456789abcdef0123456789abcdef";
  const std::string channelSecret = CryptoUtilities::randomHex(32);
  registry.setHostRelayChannelProvider([&] {
    return PairedDeviceRegistry::RelayCredentials{channelId, channelSecret};
  });
  Manager manager(3, storePath);
  auto display = initiate(manager, 120);
  LocalOwnerPairingBootstrap bootstrap{
      .endpoint = display.loopbackEndpoint,
      .tokenId = display.tokenId,
      .oneTimeCode = display.oneTimeCode,
      .hostFingerprintSHA256 = display.hostIdentity.keyFingerprintSHA256,
      .expiresAt = display.expiresAt,
  };
  bootstrap.relayURL = "wss://relay.example.net/v1";
  bootstrap.relayChannelId = channelId;
  bootstrap.relayChannelSecretHex = channelSecret;
  auto link = PairingLink::url(bootstrap);
  ASSERT_TRUE(link);

  // The phone scans the link a few seconds later; its clock runs 2.5 s ahead.
  const Date phoneNow = kNow + 7.5;
  auto scanned = PairingLink::parse(*link + "\n", phoneNow);
  EXPECT_EQ(scanned.tokenId, display.tokenId);

  // A mistyped code counts against the limit but leaves the challenge usable.
  expectRefused(manager,
                PhonePairing::makeSignedRequest(phone, scanned.tokenId, "ABCD-EFGH", phoneNow),
                kNow + 5, policy(PolicyCase::pairingCodeInvalid), "REJECTED_BAD_CODE");
  // The code as typed on the phone: lower case with stray spaces derives the same key.
  std::string typed = " " + scanned.oneTimeCode + " ";
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  auto payload = PhonePairing::makeSignedRequest(phone, scanned.tokenId, typed, phoneNow);
  auto onTheWire = decodeJsonText<PairingRequestPayload>(
      encodeJsonText(payload, DateForm::wireMillis), DateForm::wireMillis);
  auto response = redeem(manager, onTheWire, kNow + 5);
  ASSERT_TRUE(response.accepted);
  EXPECT_EQ(response.relayChannelId, channelId);

  auto received = decodeJsonText<PairingResponsePayload>(
      encodeJsonText(response, DateForm::wireMillis), DateForm::wireMillis);
  EXPECT_EQ(PhonePairing::openRelaySecretFromPairing(received, scanned.tokenId, typed, phone,
                                                     scanned.hostFingerprintSHA256),
            channelSecret);
  EXPECT_EQ(registry.listDevices().at(0).relayChannelSecretHex, channelSecret);

  // The answer got lost; the phone sends the same request again and gets the same answer.
  EXPECT_EQ(redeem(manager, onTheWire, kNow + 9), response);
  EXPECT_EQ(lastAudit().outcome, "PAIRED_REPEAT_REQUEST");

  // A second challenge met by three requests signed with the wrong key locks out; the right
  // request then fails before its code is looked at.
  auto second = initiate(manager);
  auto impostorKey = Ed25519PrivateKey::generate();
  for (int attempt = 0; attempt < 3; ++attempt) {
    expectRefused(manager,
                  PhonePairing::makeSignedRequest(impostorKey, phone.publicIdentity(),
                                                  second.tokenId, second.oneTimeCode, kNow),
                  kNow, QuillaneCryptoError::signatureVerificationFailed(),
                  "REJECTED_BAD_SIGNATURE");
  }
  expectRefused(manager, request(second.tokenId, second.oneTimeCode), kNow,
                policy(PolicyCase::pairingChallengeLockedOut), "REJECTED_LOCKED_OUT");
}

TEST_F(SingleUsePairingManagerTest, PairsAndAnswersAByteIdenticalResendWithTheSameReply) {
  Manager manager(3, storePath);
  auto display = initiate(manager);
  auto payload = request(display.tokenId, display.oneTimeCode, kNow + 1.5);

  auto response = redeem(manager, payload, kNow);
  EXPECT_TRUE(response.accepted);
  EXPECT_FALSE(response.reason);
  EXPECT_EQ(response.hostIdentity, host.publicIdentity());
  EXPECT_EQ(response.timestamp, kNow);
  // The host signed exactly the canonical response bytes.
  EXPECT_NO_THROW(CryptoUtilities::verifyEd25519Signature(
      host.publicIdentity().signingPublicKeyBase64,
      Manager::canonicalBytesForPairingResponse(
          display.tokenId, phone.deviceId(), *response.hostIdentity, *response.relayChannelId,
          *response.encryptedRelaySecretBase64, *response.hostPairingHMACBase64,
          response.timestamp),
      *response.hostSignatureBase64));
  auto entry = lastAudit();
  EXPECT_EQ(entry.outcome, "PAIRED_SUCCESS");
  EXPECT_EQ(entry.timestamp, kNow);
  EXPECT_EQ(entry.sanitizedSummary, "Paired device 'Ada's phone' fingerprint=" +
                                        phone.publicIdentity().keyFingerprintSHA256);
  EXPECT_NO_THROW(registry.verifyActiveDevice(phone.deviceId()));
  EXPECT_TRUE(manager.storedChallenge(display.tokenId)->consumed);
  EXPECT_EQ(manager.storedChallenge(display.tokenId)->pairingKeyHex, "");

  // The same request again within 120 s: the very same reply, nothing re-wrapped.
  EXPECT_EQ(redeem(manager, payload, kNow + 100), response);
  EXPECT_EQ(lastAudit().outcome, "PAIRED_REPEAT_REQUEST");
  EXPECT_EQ(lastAudit().sanitizedSummary,
            SanitizedAuditLogger::scrubSecrets("Same pairing request for token " + display.tokenId +
                                               " received again; sent the same reply"));

  const auto replayed = policy(PolicyCase::pairingChallengeAlreadyUsed);
  const std::string replayedSummary =
      "Single-use pairing token " + display.tokenId + " was already consumed";
  // A fraction of a millisecond later is another request, and so is another signature.
  expectRefused(manager, request(display.tokenId, display.oneTimeCode, kNow + 1.5001), kNow + 3,
                replayed, "REJECTED_REPLAYED_CODE", replayedSummary);
  auto resigned = payload;
  resigned.clientSignatureBase64 = phone.sign(asBytes("something else"));
  expectRefused(manager, resigned, kNow + 3, replayed, "REJECTED_REPLAYED_CODE");
  // The identical request once the resend window (120 s after the success) has closed.
  expectRefused(manager, payload, kNow + 120, replayed, "REJECTED_REPLAYED_CODE");
}

TEST_F(SingleUsePairingManagerTest, RefusalsBeforeTheChallengeIsLookedAtLeaveItUntouched) {
  Manager manager(3, storePath);
  auto display = initiate(manager);
  const auto good = request(display.tokenId, display.oneTimeCode);

  auto forged = good;
  forged.clientIdentity.keyFingerprintSHA256 = host.publicIdentity().keyFingerprintSHA256;
  expectRefused(manager, forged, kNow, QuillaneCryptoError::peerFingerprintMismatch(),
                "REJECTED_FINGERPRINT_MISMATCH",
                "Client identity fingerprint mismatch during pairing");

  expectRefused(manager, request(display.tokenId, display.oneTimeCode, kNow - 150.7), kNow,
                QuillaneCryptoError::timestampSkewExceeded(std::fabs((kNow - 150.7) - kNow)),
                "REJECTED_TIMESTAMP_SKEW", "Pairing request timestamp skew exceeded (150s)");

  // Dates no millisecond count holds are refused as skew, never converted.
  const double inf = std::numeric_limits<double>::infinity();
  for (double seconds : {1e300, -1e300, inf, -inf}) {
    auto wild = good;
    wild.timestamp = Date::fromSecondsSince1970(seconds);
    expectRefused(manager, wild, kNow,
                  QuillaneCryptoError::timestampSkewExceeded(std::fabs(wild.timestamp - kNow)),
                  "REJECTED_TIMESTAMP_SKEW",
                  "Pairing request timestamp skew exceeded (out of range)");
  }
  // No skew at all, but beyond every millisecond count: nothing could be signed over it.
  const Date farFuture = Date::fromSecondsSince1970(9.3e15);
  auto far = good;
  far.timestamp = farFuture;
  expectRefused(manager, far, farFuture, QuillaneCryptoError::timestampSkewExceeded(0),
                "REJECTED_TIMESTAMP_SKEW", "Pairing request timestamp skew exceeded (0s)");
  auto notANumber = good;
  notANumber.timestamp = Date::fromSecondsSince1970(std::numeric_limits<double>::quiet_NaN());
  expectRefused(manager, notANumber, kNow, QuillaneCryptoError::timestampSkewExceeded(inf),
                "REJECTED_TIMESTAMP_SKEW",
                "Pairing request timestamp skew exceeded (out of range)");

  auto unknown = request("pair-00000000-0000-4000-8000-000000000000", display.oneTimeCode);
  expectRefused(manager, unknown, kNow, policy(PolicyCase::pairingChallengeNotFound),
                "REJECTED_UNKNOWN_TOKEN",
                "Pairing rejected: unknown tokenId pair-00000000-0000-4000-8000-000000000000");
  // A made-up token is the sender's text: the line quotes it short.
  const std::string huge = "pair-" + std::string(10'000, 'x');
  expectRefused(manager, request(huge, display.oneTimeCode), kNow,
                policy(PolicyCase::pairingChallengeNotFound), "REJECTED_UNKNOWN_TOKEN",
                "Pairing rejected: unknown tokenId " + huge.substr(0, 64) + "\u2026");

  // The limiter's refusal passes unchanged and is not audited.
  SlidingWindowRateLimiter closed(0, 60);
  const auto entriesBefore = audit.recentEntries(1000).size();
  try {
    manager.redeemPairingRequest(good, host, registry, closed, audit, kNow);
    ADD_FAILURE() << "redeemed through a closed limiter";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error, SecurityPolicyError::rateLimitExceeded("pair:phone-4711", 60));
  }
  EXPECT_EQ(audit.recentEntries(1000).size(), entriesBefore);

  EXPECT_EQ(manager.storedChallenge(display.tokenId)->failedAttempts, 0);
  // Exactly 120 s off still passes.
  EXPECT_TRUE(redeem(manager, request(display.tokenId, display.oneTimeCode, kNow + 120)).accepted);
}

// Forged pairing requests in made-up names, as anyone on the relay channel can send them by the
// thousand (made-up tokens, spent ones, wrong fingerprints, old timestamps): their refusals get
// lines of their own only within the allowance of unproven senders, and the rest are counted into
// the minute's flood line. Within the burst, a real pairing's lines, the refusals on a live
// challenge and a paired phone's own refusal are all written.
TEST_F(SingleUsePairingManagerTest, AFloodOfForgedRequestsWritesItsAllowanceAndOneFloodLine) {
  auto time = std::make_shared<ManualTimeSource>(kNow);
  boost::asio::io_context io;
  auto logger = std::make_shared<SanitizedAuditLogger>(std::nullopt, 10'000);
  auto report = std::make_shared<DroppedRefusalReport>(
      time, io.get_executor(),
      DroppedRefusalReport::Sinks{.audit = [logger](const std::string& summary, Date at) {
        logger->record(DroppedRefusalReport::kCategory, "host", DroppedRefusalReport::kOutcome,
                       summary, at);
      }});
  UnprovenRefusalAudit refusals(logger, report);
  Manager manager(3, storePath);
  auto redeemHere = [&](const PairingRequestPayload& payload) {
    return manager.redeemPairingRequest(payload, host, registry, limiter, *logger, kNow, &refusals);
  };
  auto refused = [&](const PairingRequestPayload& payload) {
    try {
      redeemHere(payload);
    } catch (const std::exception&) {
      return true;
    }
    return false;
  };
  auto linesOf = [&](const std::string& deviceId, const std::string& outcome) {
    const auto entries = logger->recentEntries(10'000);
    return std::count_if(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.deviceId == deviceId && entry.outcome == outcome;
    });
  };

  const auto first = initiate(manager);
  ASSERT_TRUE(redeemHere(request(first.tokenId, first.oneTimeCode)).accepted);
  const auto second = initiate(manager);
  const auto sent = request(first.tokenId, first.oneTimeCode);
  auto forged = [&](int i) {
    auto made = sent;
    made.clientIdentity.deviceId = "forged-" + std::to_string(i);
    if (i % 4 == 0) made.tokenId = "pair-forged-" + std::to_string(i);  // unknown
    // i % 4 == 1: the first challenge, spent
    if (i % 4 == 2)
      made.clientIdentity.keyFingerprintSHA256 = host.publicIdentity().keyFingerprintSHA256;
    if (i % 4 == 3) made.timestamp = kNow - 600;
    return made;
  };
  constexpr int kForged = 1000;
  for (int i = 0; i < kForged; ++i) {
    ASSERT_TRUE(refused(forged(i))) << i;
    if (i != kForged / 2) continue;
    // The paired phone's own request, signed, for a challenge that is gone: its refusal.
    ASSERT_TRUE(refused(request("pair-gone", "AAAA-AAAA")));
    // The same in its name but not signed by it proves nothing.
    auto inItsName = forged(0);
    inItsName.clientIdentity.deviceId = phone.deviceId();
    ASSERT_TRUE(refused(inItsName));
    // A second phone mistypes its code, then pairs.
    const auto other = makeDevice("phone-0815", "Grace's phone", PeerRole::iphoneClient);
    ASSERT_TRUE(refused(PhonePairing::makeSignedRequest(other, second.tokenId, "ZZZZ-ZZZZ", kNow)));
    ASSERT_TRUE(
        redeemHere(PhonePairing::makeSignedRequest(other, second.tokenId, second.oneTimeCode, kNow))
            .accepted);
  }

  EXPECT_EQ(linesOf(phone.deviceId(), "PAIRED_SUCCESS"), 1);
  EXPECT_EQ(linesOf(phone.deviceId(), "REJECTED_UNKNOWN_TOKEN"), 1);
  EXPECT_EQ(linesOf("phone-0815", "REJECTED_BAD_CODE"), 1);
  EXPECT_EQ(linesOf("phone-0815", "PAIRED_SUCCESS"), 1);
  std::size_t forgedLines = 0;
  for (const auto& entry : logger->recentEntries(10'000)) {
    forgedLines += entry.deviceId.starts_with("forged-");
  }
  EXPECT_EQ(forgedLines, static_cast<std::size_t>(UnprovenRefusalAudit::kLinesPerMinute));
  EXPECT_EQ(logger->recentEntries(10'000).size(), forgedLines + 4);

  // A minute on, the flood line: what was left out, by kind, and who it claimed to be. The
  // first 30 forgeries had their lines, so the kinds are counted from the 31st on.
  time->advance(DroppedRefusalReport::kIntervalSeconds);
  io.poll();
  const auto last = logger->recentEntries(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].eventCategory, DroppedRefusalReport::kCategory);
  EXPECT_EQ(last[0].outcome, DroppedRefusalReport::kOutcome);
  EXPECT_TRUE(last[0].sanitizedSummary.starts_with(
      "Answered 971 refusals without a line of their own (PAIRING REJECTED_FINGERPRINT_MISMATCH "
      "243, PAIRING REJECTED_TIMESTAMP_SKEW 243, PAIRING REJECTED_UNKNOWN_TOKEN 243, PAIRING "
      "REJECTED_REPLAYED_CODE 242) in 60 s: too many messages proved no paired phone; they "
      "claimed 971 distinct sender ids (an id a message claims is not proof of who sent it), "
      "the most claimed: \"forged-30\" (1), "))
      << last[0].sanitizedSummary;
  EXPECT_EQ(logger->recentEntries(10'000).size(), forgedLines + 5);
}

TEST_F(SingleUsePairingManagerTest, TheThirdWrongCodeSpendsTheChallenge) {
  Manager manager(3, storePath);
  auto display = initiate(manager);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    expectRefused(manager, request(display.tokenId, "ZZZZ-ZZZZ"), kNow,
                  policy(PolicyCase::pairingCodeInvalid), "REJECTED_BAD_CODE",
                  "Pairing HMAC proof mismatch for token " + display.tokenId);
    auto stored = manager.storedChallenge(display.tokenId);
    EXPECT_EQ(stored->failedAttempts, attempt);
    EXPECT_EQ(stored->consumed, attempt == 3);
  }
  // Spent, so even the right code is a replay, not a lock-out.
  expectRefused(manager, request(display.tokenId, display.oneTimeCode), kNow,
                policy(PolicyCase::pairingChallengeAlreadyUsed), "REJECTED_REPLAYED_CODE");
  // The file agrees, key wiped.
  Manager other(3, storePath);
  EXPECT_EQ(other.storedChallenge(display.tokenId)->pairingKeyHex, "");
  EXPECT_TRUE(other.storedChallenge(display.tokenId)->consumed);
}

TEST_F(SingleUsePairingManagerTest, BadSignaturesLockTheChallengeOutWithoutSpendingIt) {
  Manager manager(3, storePath);
  auto display = initiate(manager);
  auto unsigned_ = request(display.tokenId, display.oneTimeCode);
  unsigned_.clientSignatureBase64 = phone.sign(asBytes("not the request"));
  auto garbled = unsigned_;
  garbled.clientSignatureBase64 = "not base64!";
  const std::string summary = "Client Ed25519 signature verification failed during pairing";

  expectRefused(manager, unsigned_, kNow, QuillaneCryptoError::signatureVerificationFailed(),
                "REJECTED_BAD_SIGNATURE", summary);
  expectRefused(manager, garbled, kNow, QuillaneCryptoError::invalidBase64KeyMaterial(),
                "REJECTED_BAD_SIGNATURE", summary);
  expectRefused(manager, unsigned_, kNow, QuillaneCryptoError::signatureVerificationFailed(),
                "REJECTED_BAD_SIGNATURE", summary);
  auto stored = manager.storedChallenge(display.tokenId);
  EXPECT_EQ(stored->failedAttempts, 3);
  EXPECT_FALSE(stored->consumed);

  // Locked out before expiry or the code is looked at.
  expectRefused(manager, request(display.tokenId, display.oneTimeCode, kNow + 500), kNow + 500,
                policy(PolicyCase::pairingChallengeLockedOut), "REJECTED_LOCKED_OUT",
                "Pairing token " + display.tokenId + " locked out after 3 failures");
}

TEST_F(SingleUsePairingManagerTest, ExpiredThenReplayedThenGoneAfterAnHour) {
  Manager manager(3, storePath);
  auto display = initiate(manager, 30);
  const Date expiry = display.expiresAt;
  expectRefused(manager, request(display.tokenId, display.oneTimeCode, expiry), expiry,
                policy(PolicyCase::pairingChallengeExpired), "REJECTED_EXPIRED",
                "Pairing token " + display.tokenId + " expired");
  EXPECT_TRUE(manager.storedChallenge(display.tokenId)->consumed);
  expectRefused(manager, request(display.tokenId, display.oneTimeCode, expiry + 10), expiry + 10,
                policy(PolicyCase::pairingChallengeAlreadyUsed), "REJECTED_REPLAYED_CODE");
  const Date later = expiry + 3600.5;
  expectRefused(manager, request(display.tokenId, display.oneTimeCode, later), later,
                policy(PolicyCase::pairingChallengeNotFound), "REJECTED_UNKNOWN_TOKEN");
  EXPECT_EQ(readFileIfExists(storePath), "{}");
}

TEST_F(SingleUsePairingManagerTest, AnotherProcessSeesEachChangeThroughTheFile) {
  Manager pairInit(3, storePath);
  Manager daemon(3, storePath);  // read the file before the challenge existed
  auto display = initiate(pairInit);
  EXPECT_TRUE(redeem(daemon, request(display.tokenId, display.oneTimeCode)).accepted);
  // The one-shot process reads the spent state back before it decides.
  expectRefused(pairInit, request(display.tokenId, display.oneTimeCode), kNow,
                policy(PolicyCase::pairingChallengeAlreadyUsed), "REJECTED_REPLAYED_CODE");
}

// Two daemons (or a daemon and a one-shot command) that both hold a request with the right code
// redeem it at the same moment: one pairs, the other is told the code was used.
TEST_F(SingleUsePairingManagerTest, OfTwoProcessesRedeemingOneChallengeAtOnceOnlyOnePairs) {
  Manager pairInit(3, storePath);
  const auto display = initiate(pairInit);
  const DeviceKeyPairMaterial otherPhone =
      makeDevice("phone-0815", "Other phone", PeerRole::iphoneClient);
  const PairingRequestPayload requests[] = {
      request(display.tokenId, display.oneTimeCode),
      PhonePairing::makeSignedRequest(otherPhone, display.tokenId, display.oneTimeCode, kNow)};

  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (const auto& payload : requests) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(release[1]);
      Manager daemon(3, storePath);  // running before the requests arrive
      char byte;
      (void)::read(release[0], &byte, 1);  // returns when the parent lets both go
      int code = 4;
      try {
        code = redeem(daemon, payload).accepted ? 0 : 3;
      } catch (const SecurityPolicyError& error) {
        code = error.errorCase() == PolicyCase::pairingChallengeAlreadyUsed ? 1 : 2;
      } catch (...) {
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  ::close(release[0]);
  ::close(release[1]);
  std::multiset<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    codes.insert(WEXITSTATUS(status));
  }
  EXPECT_EQ(codes, (std::multiset<int>{0, 1}));
  EXPECT_EQ(PairedDeviceRegistry(registry.storageFileURL()).activePairedDeviceCount(), 1u);
  EXPECT_TRUE(Manager(3, storePath).storedChallenge(display.tokenId)->consumed);
}

TEST_F(SingleUsePairingManagerTest, StateKnownHereWinsOverAnOlderOrBrokenFile) {
  Manager manager(3, storePath);
  auto spent = initiate(manager);
  auto failing = initiate(manager);
  const std::string before = *readFileIfExists(storePath);
  redeem(manager, request(spent.tokenId, spent.oneTimeCode));
  expectRefused(manager, request(failing.tokenId, "ZZZZ-ZZZZ"), kNow,
                policy(PolicyCase::pairingCodeInvalid), "REJECTED_BAD_CODE");

  // Another process writes the file back from its older state; the next operation here keeps
  // what it knows and writes it back.
  writeFileAtomically(storePath, before);
  initiate(manager);
  Manager reader(3, storePath);
  EXPECT_TRUE(reader.storedChallenge(spent.tokenId)->consumed);
  EXPECT_EQ(reader.storedChallenge(spent.tokenId)->pairingKeyHex, "");
  EXPECT_EQ(reader.storedChallenge(failing.tokenId)->failedAttempts, 1);

  // A file that does not decode leaves the table here in force and is rewritten from it.
  writeFileAtomically(storePath, "{\"broken\": ");
  EXPECT_TRUE(redeem(manager, request(failing.tokenId, failing.oneTimeCode)).accepted);
  Manager rereader(3, storePath);
  EXPECT_TRUE(rereader.storedChallenge(failing.tokenId)->consumed);
  EXPECT_TRUE(rereader.storedChallenge(spent.tokenId));
}

TEST_F(SingleUsePairingManagerTest, WithoutAStoreEverythingStaysInMemory) {
  PairedDeviceRegistry memoryRegistry;
  Manager manager(3, std::nullopt);
  auto display = initiate(manager);
  auto response = manager.redeemPairingRequest(request(display.tokenId, display.oneTimeCode), host,
                                               memoryRegistry, limiter, audit, kNow);
  EXPECT_TRUE(response.accepted);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SingleUsePairingManagerTest, PhonesJoinTheProvidersChannelElseTheDefaultSharedOne) {
  Manager manager(3, storePath);
  auto first = initiate(manager);
  auto response = redeem(manager, request(first.tokenId, first.oneTimeCode));
  EXPECT_EQ(response.relayChannelId, "ql-chan-3f2c1a9e");
  auto record = registry.listDevices().at(0);
  EXPECT_EQ(record.relayChannelId, "ql-chan-3f2c1a9e");
  ASSERT_TRUE(record.relayChannelSecretHex);
  EXPECT_EQ(record.relayChannelSecretHex->size(), 64u);  // settled by the registry

  const std::string secret(64, 'b');
  registry.setHostRelayChannelProvider([&] {
    return PairedDeviceRegistry::RelayCredentials{"qlc-" + std::string(32, 'c'), secret};
  });
  auto second = initiate(manager);
  response = redeem(manager, request(second.tokenId, second.oneTimeCode));
  EXPECT_EQ(response.relayChannelId, "qlc-" + std::string(32, 'c'));
  EXPECT_EQ(registry.listDevices().at(0).relayChannelSecretHex, secret);

  EXPECT_EQ(Manager::defaultSharedChannelId("AB"), "ql-chan-ab");
  EXPECT_EQ(Manager::defaultSharedChannelId("ÄBCDEFGHIJ"), "ql-chan-äbcdefgh");
}

// A channel provider that holds the redemption calling it, after the success point, until it is
// released.
class HeldChannelProvider {
 public:
  PairedDeviceRegistry::HostRelayChannelProvider provider() {
    return [this] {
      entered_.set_value();
      released_.wait();
      return std::optional<PairedDeviceRegistry::RelayCredentials>();
    };
  }
  void waitUntilHeld() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(SingleUsePairingManagerTest, AResendWaitsForTheFirstAnswerAndGivesUpAfterItsWait) {
  HeldChannelProvider held;
  registry.setHostRelayChannelProvider(held.provider());
  Manager manager(3, storePath);
  auto display = initiate(manager);
  auto payload = request(display.tokenId, display.oneTimeCode);

  auto first = std::async(std::launch::async, [&] { return redeem(manager, payload); });
  held.waitUntilHeld();
  auto resend = std::async(std::launch::async, [&] { return redeem(manager, payload); });
  // The resend cannot answer while the first request is still registering the phone.
  EXPECT_EQ(resend.wait_for(100ms), std::future_status::timeout);
  held.release();
  auto answer = first.get();
  EXPECT_EQ(resend.get(), answer);

  // With a short wait, a resend gives up while the answer is still being made.
  HeldChannelProvider heldAgain;
  registry.setHostRelayChannelProvider(heldAgain.provider());
  Manager impatient(3, storePath, 20ms);
  auto next = initiate(impatient);
  auto nextPayload = request(next.tokenId, next.oneTimeCode);
  auto slow = std::async(std::launch::async, [&] { return redeem(impatient, nextPayload); });
  heldAgain.waitUntilHeld();
  expectRefused(impatient, nextPayload, kNow, policy(PolicyCase::pairingChallengeAlreadyUsed),
                "REJECTED_REPLAYED_CODE");
  heldAgain.release();
  EXPECT_TRUE(slow.get().accepted);
}

TEST_F(SingleUsePairingManagerTest, AStoreThatCannotBeWrittenIsAFailureNeverASuccess) {
  // A store name so long that the temporary file beside it cannot be named: the file and its
  // lock file can be read and taken, but no replacement can be written.
  const auto unwritable = dir.path() / "config" / (std::string(236, 'p') + ".json");
  EXPECT_THROW(
      Manager(3, unwritable).initiateLocalOwnerPairing(host.publicIdentity(), 90, "e", kNow),
      std::system_error);

  Manager writer(3, storePath);
  auto display = initiate(writer);
  writeFileAtomically(unwritable.parent_path() / "copy", *readFileIfExists(storePath));
  std::filesystem::rename(unwritable.parent_path() / "copy", unwritable);
  Manager manager(3, unwritable);
  auto payload = request(display.tokenId, display.oneTimeCode);
  EXPECT_THROW(redeem(manager, payload), std::system_error);
  EXPECT_TRUE(audit.recentEntries(10).empty());  // nothing audited, nothing registered
  EXPECT_TRUE(registry.listDevices().empty());
  // The challenge stays spent here: no second chance at the single use.
  EXPECT_TRUE(manager.storedChallenge(display.tokenId)->consumed);
  EXPECT_THROW(redeem(manager, payload), SecurityPolicyError);
}

TEST_F(SingleUsePairingManagerTest, ARegistryFailureAfterTheSuccessPointLeavesTheChallengeSpent) {
  std::ofstream(dir.path() / "not-a-folder") << "x";
  PairedDeviceRegistry broken(dir.path() / "not-a-folder" / "paired-devices.json");
  Manager manager(3, storePath);
  auto display = initiate(manager);
  auto payload = request(display.tokenId, display.oneTimeCode);
  EXPECT_THROW(manager.redeemPairingRequest(payload, host, broken, limiter, audit, kNow),
               std::system_error);
  EXPECT_TRUE(manager.storedChallenge(display.tokenId)->consumed);
  expectRefused(manager, payload, kNow, policy(PolicyCase::pairingChallengeAlreadyUsed),
                "REJECTED_REPLAYED_CODE");
}

TEST_F(SingleUsePairingManagerTest, CanonicalBytesJoinTheFieldsAndRefuseDatesWithoutMilliseconds) {
  auto identity = phone.publicIdentity();
  auto text = toString(Manager::canonicalBytesForPairingRequest(
      "pair-1", "hmac", identity, Date::fromSecondsSince1970(1.0005)));
  EXPECT_EQ(text.size(), 15 + std::string("pair-1|hmac|phone-4711|").size() +
                             identity.signingPublicKeyBase64.size() + 1 +
                             identity.agreementPublicKeyBase64.size() + 1 + 39 + 1 + 4);
  EXPECT_TRUE(text.ends_with("|pair-1|hmac|phone-4711|" + identity.signingPublicKeyBase64 + "|" +
                             identity.agreementPublicKeyBase64 + "|" +
                             identity.keyFingerprintSHA256 + "|1001"));
  auto response = toString(Manager::canonicalBytesForPairingResponse(
      "pair-1", "phone-4711", host.publicIdentity(), "ch", "wrapped", "hmac",
      Date::fromSecondsSince1970(-0.0015)));
  EXPECT_EQ(response.find("|pair-1|phone-4711|"), 15u);
  EXPECT_TRUE(response.ends_with("|ch|wrapped|hmac|-2"));

  for (double seconds : {std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    const Date date = Date::fromSecondsSince1970(seconds);
    try {
      Manager::canonicalBytesForPairingRequest("pair-1", "h", identity, date);
      ADD_FAILURE() << seconds;
    } catch (const QuillaneCryptoError& error) {
      EXPECT_EQ(error, QuillaneCryptoError::pairingAuthenticationFailed());
    }
    EXPECT_THROW(
        Manager::canonicalBytesForPairingResponse("pair-1", "p", identity, "c", "w", "h", date),
        QuillaneCryptoError);
  }
}

}  // namespace
}  // namespace quillane
