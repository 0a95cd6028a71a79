#include "shared/crypto/e2ee_session_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"
#include "shared/text/large_buffer_pool.h"

namespace quillane {
namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
const Date kIssuedAt = Date::fromSecondsSince1970(1'760'000'000);
const Date kExpiresAt = kIssuedAt + 900;

DeviceKeyPairMaterial material(const char* id, PeerRole role, std::uint8_t seed) {
  return DeviceKeyPairMaterial(id, std::string(id) + "-name", role,
                               *Ed25519PrivateKey::fromRaw(Bytes(32, seed)),
                               *X25519PrivateKey::fromRaw(Bytes(32, seed + 1)), kIssuedAt - 86400);
}

RemoteApplicationPayload notice(std::string text) {
  RemoteApplicationPayload payload;
  payload.type = ApplicationPayloadType::errorNotice;
  payload.errorMessage = std::move(text);
  return payload;
}

// The two ends of one handshake: the phone's context and the Mac's, built from the same values.
class SessionPair : public ::testing::Test {
 protected:
  const DeviceKeyPairMaterial phone = material("PHONE-1", PeerRole::iphoneClient, 0x10);
  const DeviceKeyPairMaterial mac = material("MAC-1", PeerRole::macCompanion, 0x30);
  const X25519PrivateKey phoneEphemeral = *X25519PrivateKey::fromRaw(Bytes(32, 0x50));
  const X25519PrivateKey macEphemeral = *X25519PrivateKey::fromRaw(Bytes(32, 0x60));
  const std::string sessionId = "sess-2f6b1c1e-8d1e-4a4b-9f1e-3c0d5a6b7c8d";
  const std::string clientNonce = base64Encode(Bytes(16, 0xC1));
  const std::string hostNonce = base64Encode(Bytes(16, 0xD2));

  std::unique_ptr<E2EESessionContext> macContext(PeerPublicIdentity phoneIdentity,
                                                 std::string phoneEphemeralText) const {
    return std::make_unique<E2EESessionContext>(sessionId, mac, std::move(phoneIdentity),
                                                macEphemeral, phoneEphemeralText, clientNonce,
                                                hostNonce, std::nullopt, kIssuedAt, kExpiresAt);
  }
  std::unique_ptr<E2EESessionContext> macContext() const {
    return macContext(phone.publicIdentity(), base64Encode(phoneEphemeral.publicKey().raw()));
  }
  // A phone context whose next envelope carries `nextSequence`.
  std::unique_ptr<E2EESessionContext> phoneContext(
      std::uint64_t nextSequence = 1, std::optional<std::string> expectedTranscript = {}) const {
    return std::make_unique<E2EESessionContext>(
        sessionId, phone, mac.publicIdentity(), phoneEphemeral,
        base64Encode(macEphemeral.publicKey().raw()), clientNonce, hostNonce, expectedTranscript,
        kIssuedAt, kExpiresAt, nextSequence - 1);
  }

  // The phone's envelope with sequence number `sequence`, sealed `offset` seconds into the
  // session.
  EncryptedSessionEnvelope phoneEnvelope(std::uint64_t sequence, double offset = 100,
                                         const std::string& text = "hello") const {
    return phoneContext(sequence)->sealPayload(notice(text), "ql-chan-mac1", kIssuedAt + offset);
  }

  // Re-signs an altered envelope with the phone's real key, so that only the cipher can object.
  void resign(EncryptedSessionEnvelope& envelope) const {
    Bytes signedBytes = *envelope.authenticatedAdditionalData();
    for (const auto* text :
         {&envelope.nonceBase64, &envelope.ciphertextBase64, &envelope.tagBase64}) {
      auto bytes = *base64Decode(*text);
      signedBytes.insert(signedBytes.end(), bytes.begin(), bytes.end());
    }
    envelope.signatureBase64 = phone.sign(signedBytes);
  }
};

TEST_F(SessionPair, BothEndsAgreeAndEachOpensWhatTheOtherSeals) {
  auto macSide = macContext();
  auto phoneSide = phoneContext(1, macSide->transcriptHashHex());  // the phone checks the hash
  EXPECT_EQ(phoneSide->transcriptHashHex(), macSide->transcriptHashHex());
  EXPECT_EQ(macSide->transcriptHashHex().size(), 64u);

  auto up = phoneSide->sealPayload(notice("from the phone"), "ql-chan-mac1", kIssuedAt + 1.0004);
  EXPECT_EQ(up.direction, MessageDirection::clientToHost);
  EXPECT_EQ(up.sequenceNumber, 1u);
  EXPECT_EQ(up.senderDeviceId, "PHONE-1");
  EXPECT_EQ(up.channelId, "ql-chan-mac1");
  EXPECT_EQ(up.timestamp, kIssuedAt + 1.0);  // a whole number of milliseconds
  EXPECT_EQ(*base64Decode(up.nonceBase64), (Bytes{1, 'Q', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(base64Decode(up.tagBase64)->size(), 16u);
  EXPECT_EQ(macSide->openEnvelope(up, kIssuedAt + 2), notice("from the phone"));

  auto down = macSide->sealPayload(notice("from the mac"), "ql-chan-mac1", kIssuedAt + 3);
  auto downAgain = macSide->sealPayload(notice("again"), "ql-chan-mac1", kIssuedAt + 3);
  EXPECT_EQ(down.direction, MessageDirection::hostToClient);
  EXPECT_EQ(*base64Decode(down.nonceBase64), (Bytes{2, 'Q', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(downAgain.sequenceNumber, 2u);
  EXPECT_EQ(phoneSide->openEnvelope(downAgain, kIssuedAt + 4), notice("again"));
  EXPECT_EQ(phoneSide->openEnvelope(down, kIssuedAt + 4), notice("from the mac"));

  // Neither end opens what it sealed itself: the sender is not its peer.
  EXPECT_THROW(macSide->openEnvelope(down, kIssuedAt + 4), QuillaneCryptoError);
  try {
    phoneSide->openEnvelope(up, kIssuedAt + 4);
    ADD_FAILURE();
  } catch (const QuillaneCryptoError& error) {
    EXPECT_EQ(error, QuillaneCryptoError::senderIdentityMismatch());
  }
}

// A large message's texts and bytes come from the shared pools and go back to them, so the
// rounds after the first find them there; what is kept stays bounded.
TEST_F(SessionPair, LargeMessagesReuseThePooledBuffersRoundAfterRound) {
  auto macSide = macContext();
  auto phoneSide = phoneContext();
  RemoteApplicationPayload frame{.type = ApplicationPayloadType::desktopStreamData};
  frame.desktopStream = DesktopStreamFrame{.streamId = "video-1",
                                           .frameSequence = 1,
                                           .sampleBase64 = base64Encode(Bytes(700 * 1024, 0x5A))};
  const auto texts = sharedLargeTextPool().reusedCount();
  const auto bytes = sharedLargeBytesPool().reusedCount();
  for (int round = 0; round < 4; ++round) {
    const std::string wire = encodeJsonText(
        macSide->sealPayload(frame, "ql-chan-mac1", kIssuedAt + 10), DateForm::wireMillis);
    EXPECT_EQ(
        phoneSide->openEnvelope(
            decodeJsonText<EncryptedSessionEnvelope>(wire, DateForm::wireMillis), kIssuedAt + 10),
        frame);
  }
  // Per round at least the payload's text, the signed bytes on both ends and the envelope's
  // parsed and copied ciphertext text.
  EXPECT_GE(sharedLargeTextPool().reusedCount() - texts, 3u * 4);
  EXPECT_GE(sharedLargeBytesPool().reusedCount() - bytes, 2u * 3);
  EXPECT_LE(sharedLargeTextPool().keptBytes(), 32u * 1024 * 1024);
}

// Every refusal of sealing and opening, with the error the phone is told.
TEST_F(SessionPair, RefusesEveryFaultyEnvelopeWithItsError) {
  using E = QuillaneCryptoError;
  using Alter = std::function<void(EncryptedSessionEnvelope&, E2EESessionContext&)>;
  auto set = [](std::string EncryptedSessionEnvelope::*member, std::string value) -> Alter {
    return [=](EncryptedSessionEnvelope& e, E2EESessionContext&) { e.*member = value; };
  };
  auto flipByte = [](std::string EncryptedSessionEnvelope::*member) -> Alter {
    return [=](EncryptedSessionEnvelope& e, E2EESessionContext&) {
      auto bytes = *base64Decode(e.*member);
      bytes.back() ^= 0x01;
      e.*member = base64Encode(bytes);
    };
  };
  auto resized = [this](std::string EncryptedSessionEnvelope::*member, std::size_t size) -> Alter {
    return [=, this](EncryptedSessionEnvelope& e, E2EESessionContext&) {
      auto bytes = *base64Decode(e.*member);
      bytes.resize(size);
      e.*member = base64Encode(bytes);
      resign(e);
    };
  };
  auto timestampMillis = [](double millis) -> Alter {
    return [=](EncryptedSessionEnvelope& e, E2EESessionContext&) {
      e.timestamp = Date::fromMillisecondsSince1970(millis);
    };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct Row {
    const char* name;
    std::vector<std::uint64_t> openedBefore;  // sequence numbers the Mac accepted first
    std::uint64_t sequence;
    double sealOffset;  // seconds into the session when the phone seals
    double openOffset;  // ... and when the Mac opens
    Alter alter;
    std::optional<E> expected;  // absent: opened
  };
  const std::vector<Row> rows = {
      // Replay window.
      {"first number", {}, 1, 100, 100, {}, {}},
      {"number 0, signed",
       {},
       1,
       100,
       100,
       [this](EncryptedSessionEnvelope& e, E2EESessionContext&) {
         e.sequenceNumber = 0;
         resign(e);
       },
       E::replayAttackDetected(0, 0)},
      {"duplicate", {5}, 5, 100, 100, {}, E::replayAttackDetected(5, 5)},
      // A copy is told by its number before anything costly: whatever else is wrong with it,
      // it is refused as a replay without its signature being checked.
      {"duplicate with a broken signature",
       {5},
       5,
       100,
       100,
       flipByte(&EncryptedSessionEnvelope::signatureBase64),
       E::replayAttackDetected(5, 5)},
      {"duplicate out of the skew", {5}, 5, 100, 400, {}, E::replayAttackDetected(5, 5)},
      {"older, unseen", {5}, 3, 100, 100, {}, {}},
      {"older, seen", {5, 3}, 3, 100, 100, {}, E::replayAttackDetected(3, 5)},
      {"window edge: 255 below", {300}, 45, 100, 100, {}, {}},
      {"edge plus one: 256 below", {300}, 44, 100, 100, {}, E::replayAttackDetected(44, 300)},
      {"slide by one drops the edge", {300, 301}, 46, 100, 100, {}, {}},
      {"slide by one, old edge now out",
       {300, 301},
       45,
       100,
       100,
       {},
       E::replayAttackDetected(45, 301)},
      {"slide keeps the highest", {300, 301}, 300, 100, 100, {}, E::replayAttackDetected(300, 301)},
      {"slide across a word", {100, 170}, 100, 100, 100, {}, E::replayAttackDetected(100, 170)},
      {"slide across a word, neighbour unseen", {100, 170}, 101, 100, 100, {}, {}},
      {"slide by a whole word", {100, 228}, 100, 100, 100, {}, E::replayAttackDetected(100, 228)},
      {"far jump: old numbers too old",
       {10, 1000},
       9,
       100,
       100,
       {},
       E::replayAttackDetected(9, 1000)},
      {"far jump: just below is fresh", {10, 1000}, 999, 100, 100, {}, {}},
      {"last sealable number", {}, kMaxSeq - 1, 100, 100, {}, {}},
      // Sequence exhaustion on the sending side.
      {"beyond the last sealable number", {}, kMaxSeq, 100, 100, {}, E::sequenceCounterExhausted()},
      // Each member of the envelope altered in transit.
      {"session id",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::sessionId, "sess-other"),
       E::senderIdentityMismatch()},
      {"sender",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::senderDeviceId, "PHONE-2"),
       E::senderIdentityMismatch()},
      {"direction",
       {},
       1,
       100,
       100,
       [](EncryptedSessionEnvelope& e, E2EESessionContext&) {
         e.direction = MessageDirection::hostToClient;
       },
       E::directionMismatch()},
      {"channel id",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::channelId, "ql-chan-x"),
       E::signatureVerificationFailed()},
      {"sequence number",
       {},
       1,
       100,
       100,
       [](EncryptedSessionEnvelope& e, E2EESessionContext&) { e.sequenceNumber = 2; },
       E::signatureVerificationFailed()},
      {"timestamp by 1 ms",
       {},
       1,
       100,
       100,
       [](EncryptedSessionEnvelope& e, E2EESessionContext&) { e.timestamp = e.timestamp + 0.001; },
       E::signatureVerificationFailed()},
      {"nonce bytes",
       {},
       1,
       100,
       100,
       flipByte(&EncryptedSessionEnvelope::nonceBase64),
       E::signatureVerificationFailed()},
      {"ciphertext bytes",
       {},
       1,
       100,
       100,
       flipByte(&EncryptedSessionEnvelope::ciphertextBase64),
       E::signatureVerificationFailed()},
      {"tag bytes",
       {},
       1,
       100,
       100,
       flipByte(&EncryptedSessionEnvelope::tagBase64),
       E::signatureVerificationFailed()},
      {"signature bytes",
       {},
       1,
       100,
       100,
       flipByte(&EncryptedSessionEnvelope::signatureBase64),
       E::signatureVerificationFailed()},
      {"nonce not base64",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::nonceBase64, "AAA"),
       E::invalidBase64KeyMaterial()},
      {"ciphertext not base64",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::ciphertextBase64, "not base64"),
       E::invalidBase64KeyMaterial()},
      {"tag not base64",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::tagBase64, "AA=A"),
       E::invalidBase64KeyMaterial()},
      {"signature not base64",
       {},
       1,
       100,
       100,
       set(&EncryptedSessionEnvelope::signatureBase64, " "),
       E::invalidBase64KeyMaterial()},
      {"ciphertext signed by the sender but not sealed",
       {},
       1,
       100,
       100,
       [&](EncryptedSessionEnvelope& e, E2EESessionContext& c) {
         flipByte (&EncryptedSessionEnvelope::ciphertextBase64)(e, c);
         resign(e);
       },
       E::aeadAuthenticationFailed()},
      {"signed nonce of 11 bytes",
       {},
       1,
       100,
       100,
       resized(&EncryptedSessionEnvelope::nonceBase64, 11),
       E::aeadAuthenticationFailed()},
      {"signed tag of 15 bytes",
       {},
       1,
       100,
       100,
       resized(&EncryptedSessionEnvelope::tagBase64, 15),
       E::aeadAuthenticationFailed()},
      // Clock skew, both ways, at the boundary.
      {"opened 120 s later", {}, 1, 100, 220, {}, {}},
      {"opened 120 s earlier", {}, 1, 220, 100, {}, {}},
      {"opened 120.5 s later", {}, 1, 100, 220.5, {}, E::timestampSkewExceeded(120.5)},
      {"opened 120.5 s earlier", {}, 1, 220.5, 100, {}, E::timestampSkewExceeded(120.5)},
      // Wire dates with no millisecond form.
      {"timestamp not a number",
       {},
       1,
       100,
       100,
       timestampMillis(nan),
       E::timestampSkewExceeded(nan)},
      {"timestamp infinite", {}, 1, 100, 100, timestampMillis(-inf), E::timestampSkewExceeded(inf)},
      {"timestamp beyond 64 bits",
       {},
       1,
       100,
       100,
       timestampMillis(1e300),
       E::timestampSkewExceeded(1e297)},
      // Expiry.
      {"opened at the expiry", {}, 1, 850, 900, {}, E::sessionExpired()},
      {"sealed at the expiry", {}, 1, 900, 900, {}, E::sessionExpired()},
      {"sealed at a time with no millisecond form", {}, 1, nan, 100, {}, E::sessionExpired()},
      {"session ended early",
       {},
       1,
       100,
       100,
       [](EncryptedSessionEnvelope&, E2EESessionContext& c) { c.forceExpireNow(); },
       E::sessionExpired()},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto macSide = macContext();
    for (auto sequence : row.openedBefore) {
      macSide->openEnvelope(phoneEnvelope(sequence), kIssuedAt + 100);
    }
    try {
      auto envelope = phoneEnvelope(row.sequence, row.sealOffset, "payload");
      if (row.alter) row.alter(envelope, *macSide);
      auto opened = macSide->openEnvelope(envelope, kIssuedAt + row.openOffset);
      EXPECT_FALSE(row.expected) << "opened, expected: " << row.expected->what();
      EXPECT_EQ(opened, notice("payload"));
    } catch (const QuillaneCryptoError& error) {
      ASSERT_TRUE(row.expected) << "refused: " << error.what();
      EXPECT_EQ(error.errorCase(), row.expected->errorCase());
      EXPECT_STREQ(error.what(), row.expected->what());
    }
  }
}

TEST_F(SessionPair, RefusedEnvelopesLeaveTheWindowAsItWas) {
  auto macSide = macContext();
  auto envelope = phoneEnvelope(7);
  auto tampered = envelope;
  tampered.signatureBase64 = phoneEnvelope(8).signatureBase64;
  EXPECT_THROW(macSide->openEnvelope(tampered, kIssuedAt + 100), QuillaneCryptoError);
  EXPECT_EQ(macSide->openEnvelope(envelope, kIssuedAt + 100), notice("hello"));
}

TEST_F(SessionPair, SealingAfterTheLastNumberStaysRefused) {
  auto phoneSide = phoneContext(kMaxSeq - 1);
  EXPECT_EQ(phoneSide->sealPayload(notice("x"), "c", kIssuedAt + 1).sequenceNumber, kMaxSeq - 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      phoneSide->sealPayload(notice("x"), "c", kIssuedAt + 1);
      ADD_FAILURE();
    } catch (const QuillaneCryptoError& error) {
      EXPECT_EQ(error, QuillaneCryptoError::sequenceCounterExhausted());
    }
  }
}

TEST_F(SessionPair, ExpiryIsReachedAtTheExpiryDateOrWhenForced) {
  auto macSide = macContext();
  EXPECT_FALSE(macSide->isExpired(kExpiresAt - 0.001));
  EXPECT_TRUE(macSide->isExpired(kExpiresAt));
  macSide->forceExpireNow();
  EXPECT_TRUE(macSide->isExpired(kIssuedAt));
  EXPECT_THROW(macSide->sealPayload(notice("x"), "c", kIssuedAt + 1), QuillaneCryptoError);
}

// Without the session: whether the phone's key signed the envelope, within the skew of its
// timestamp, whatever else it holds; anything the signature covers, altered, fails.
TEST_F(SessionPair, WhetherThePhoneSignedAnEnvelopeIsToldWithoutItsSession) {
  const std::string phoneKey = phone.publicIdentity().signingPublicKeyBase64;
  const std::string macKey = mac.publicIdentity().signingPublicKeyBase64;
  const Date sealedAt = kIssuedAt + 100;
  struct Case {
    const char* name;
    std::function<void(EncryptedSessionEnvelope&)> alter;
    std::string key;
    double checkedAfter;
    bool signedByKey;
  };
  const std::vector<Case> cases = {
      {"as sealed", [](auto&) {}, phoneKey, 0, true},
      {"checked 120 s later", [](auto&) {}, phoneKey, 120, true},
      {"checked 121 s later", [](auto&) {}, phoneKey, 121, false},
      {"another key", [](auto&) {}, macKey, 0, false},
      {"a key that is not one", [](auto&) {}, "not-base64!", 0, false},
      {"another session id", [](auto& e) { e.sessionId += "x"; }, phoneKey, 0, false},
      {"another sender", [](auto& e) { e.senderDeviceId = "PHONE-2"; }, phoneKey, 0, false},
      {"another sequence", [](auto& e) { ++e.sequenceNumber; }, phoneKey, 0, false},
      {"other ciphertext",
       [this](auto& e) { e.ciphertextBase64 = phoneEnvelope(2).ciphertextBase64; }, phoneKey, 0,
       false},
      {"ciphertext not base64", [](auto& e) { e.ciphertextBase64 = "@@"; }, phoneKey, 0, false},
      {"signature not base64", [](auto& e) { e.signatureBase64 = "@@"; }, phoneKey, 0, false},
  };
  for (const auto& c : cases) {
    EncryptedSessionEnvelope envelope = phoneEnvelope(7, 100);
    c.alter(envelope);
    EXPECT_EQ(E2EESessionContext::isSignedBy(envelope, c.key, sealedAt + c.checkedAfter),
              c.signedByKey)
        << c.name;
  }
}

TEST_F(SessionPair, CreationRefusesAMovedPinABadEphemeralKeyAndAnotherTranscript) {
  auto expectRefusal = [](auto make, const QuillaneCryptoError& expected) {
    try {
      make();
      ADD_FAILURE() << "created, expected: " << expected.what();
    } catch (const QuillaneCryptoError& error) {
      EXPECT_EQ(error, expected);
    }
  };
  const auto phoneEphemeralText = base64Encode(phoneEphemeral.publicKey().raw());

  auto movedPin = phone.publicIdentity();
  movedPin.signingPublicKeyBase64 =
      material("X", PeerRole::iphoneClient, 0x70).publicIdentity().signingPublicKeyBase64;
  expectRefusal([&] { macContext(movedPin, phoneEphemeralText); },
                QuillaneCryptoError::peerFingerprintMismatch());
  for (const std::string& badKey : {std::string("not a key"), base64Encode(Bytes(31, 9))}) {
    expectRefusal([&] { macContext(phone.publicIdentity(), badKey); },
                  QuillaneCryptoError::invalidBase64KeyMaterial());
  }
  expectRefusal([&] { phoneContext(1, std::string(64, '0')); },
                QuillaneCryptoError::transcriptHashMismatch());
  EXPECT_NO_THROW(phoneContext(1, std::string()));  // empty skips the comparison

  // The transcript depends on role order, not on which side computes it.
  EXPECT_EQ(macContext()->transcriptHashHex(),
            CryptoUtilities::computeSessionTranscriptHash(
                sessionId, "PHONE-1", "MAC-1", phone.publicIdentity().signingPublicKeyBase64,
                mac.publicIdentity().signingPublicKeyBase64, phoneEphemeralText,
                base64Encode(macEphemeral.publicKey().raw()), clientNonce, hostNonce));
}

// The phone-to-Mac key is derived exactly as the phone derives it; a message that the phone's
// key seals and signs but that is not a payload is a decoding error, and its number is spent.
TEST_F(SessionPair, PhoneKeyFollowsTheSharedLayoutAndUndecodablePlaintextSpendsItsNumber) {
  auto macSide = macContext();
  const auto& transcript = macSide->transcriptHashHex();
  const std::string salt = std::string(domain_labels::sessionSalt) + sessionId + "|" + clientNonce +
                           "|" + hostNonce + "|" + transcript;
  const std::string info = std::string(domain_labels::clientToHostKey) +
                           phone.publicIdentity().keyFingerprintSHA256 + "|" +
                           mac.publicIdentity().keyFingerprintSHA256 + "|" + transcript;
  const Bytes key = hkdfSha256(phoneEphemeral.sharedSecret(macEphemeral.publicKey()), asBytes(salt),
                               asBytes(info), 32);

  auto sealed = phoneEnvelope(1);
  auto plaintext =
      chaChaPolyOpen(key, *base64Decode(sealed.nonceBase64), *base64Decode(sealed.ciphertextBase64),
                     *base64Decode(sealed.tagBase64), *sealed.authenticatedAdditionalData());
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(decodeJsonText<RemoteApplicationPayload>(toString(*plaintext), DateForm::wireMillis),
            notice("hello"));

  EncryptedSessionEnvelope forged = phoneEnvelope(2);
  const Bytes nonce = *base64Decode(forged.nonceBase64);
  auto box = chaChaPolySeal(key, nonce, asBytes(R"({"type":"NOT_A_TYPE"})"),
                            *forged.authenticatedAdditionalData());
  forged.ciphertextBase64 = base64Encode(box.ciphertext);
  forged.tagBase64 = base64Encode(box.tag);
  resign(forged);
  EXPECT_THROW(macSide->openEnvelope(forged, kIssuedAt + 100), DecodingError);
  try {
    macSide->openEnvelope(forged, kIssuedAt + 100);
    ADD_FAILURE();
  } catch (const QuillaneCryptoError& error) {
    EXPECT_EQ(error, QuillaneCryptoError::replayAttackDetected(2, 2));
  }
}

TEST_F(SessionPair, ConcurrentOpensOfOneEnvelopeAcceptItOnceAndSealsNeverShareANumber) {
  auto macSide = macContext();
  const auto envelope = phoneEnvelope(1);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        macSide->openEnvelope(envelope, kIssuedAt + 100);
        ++opened;
      } catch (const QuillaneCryptoError&) {
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 1);

  std::vector<std::vector<std::uint64_t>> numbers(4);
  threads.clear();
  for (auto& mine : numbers) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        mine.push_back(macSide->sealPayload(notice("x"), "c", kIssuedAt + 1).sequenceNumber);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto& mine : numbers) distinct.insert(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), 200u);
  EXPECT_EQ(*distinct.rbegin(), 200u);
}

TEST_F(SessionPair, EnvelopeJsonWithOutOfRangeTimestampsIsRefusedNotMisread) {
  auto macSide = macContext();
  auto json = encodeJson(phoneEnvelope(1), DateForm::wireMillis);
  for (const char* timestamp : {"1e300", "-1e300", "1e400", "9223372036854775808"}) {
    SCOPED_TRACE(timestamp);
    auto text = dumpCompact(json);
    auto at = text.find("\"timestamp\":") + 12;
    text.replace(at, text.find(',', at) - at, timestamp);
    try {
      auto envelope = decodeJsonText<EncryptedSessionEnvelope>(text, DateForm::wireMillis);
      macSide->openEnvelope(envelope, kIssuedAt + 100);
      ADD_FAILURE() << "opened";
    } catch (const QuillaneCryptoError& error) {
      EXPECT_EQ(error.errorCase(), QuillaneCryptoError::Case::timestampSkewExceeded);
    } catch (const DecodingError&) {
      // refusing the record itself is as good
    }
  }
}

}  // namespace
}  // namespace quillane
