#pragma once

// Sample session and pairing records shared by the record tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/peer_public_identity.h"
#include "shared/records/session_handshake.h"

namespace quillane::samples {

// 2025-12-16T05:16:41.250Z.
inline constexpr double kSampleMillis = 1765862201250.0;

inline Date sampleDate(double offsetSeconds = 0) {
  return Date::fromMillisecondsSince1970(kSampleMillis) + offsetSeconds;
}

inline PeerPublicIdentity sampleIdentity(PeerRole role = PeerRole::iphoneClient) {
  return {"9B1F0C7E-3D7A-4C55-9E5B-6F2A1D0C8B41",
          "Owner's phone",
          role,
          std::string(43, 'A') + "=",
          std::string(43, 'B') + "=",
          "0123:4567:89AB:CDEF:0123:4567:89AB:CDEF",
          sampleDate()};
}

inline EncryptedSessionEnvelope sampleEnvelope(std::uint64_t sequenceNumber = 7) {
  return {"sess-1",
          "ch-9",
          "phone-A",
          MessageDirection::clientToHost,
          sequenceNumber,
          sampleDate(),
          std::string(16, 'n'),
          "Y2lwaGVy",
          std::string(24, 't'),
          std::string(88, 's')};
}

inline SessionHandshakeHello sampleHello() {
  return {"2.0.0",      "phone-A",           std::string(44, 'e'), std::string(24, 'c'),
          sampleDate(), std::string(88, 's')};
}

inline SessionHandshakeAccept sampleAccept() {
  return {"sess-0f1e2d3c-4b5a-4968-8776-655443322110",
          "9B1F0C7E-3D7A-4C55-9E5B-6F2A1D0C8B41",
          std::string(44, 'h'),
          std::string(24, 'n'),
          std::string(64, 'a'),
          sampleDate(),
          sampleDate(900),
          std::string(88, 's')};
}

inline PairingRequestPayload samplePairingRequest() {
  return {"pair-7C2E5B1A-0D3F-4E6A-9B8C-1F2E3D4C5B6A", std::string(44, 'm'), sampleIdentity(),
          sampleDate(), std::string(88, 's')};
}

// The host's success response: every member present but `reason`.
inline PairingResponsePayload samplePairingResponse() {
  return {true,
          std::nullopt,
          sampleIdentity(PeerRole::macCompanion),
          "qlc-0123456789abcdef0123456789abcdef",
          std::string(84, 'r'),
          std::string(44, 'm'),
          sampleDate(),
          std::string(88, 's')};
}

// The keys that `value` encodes, in the coder's (sorted) order.
template <class T>
std::vector<std::string> encodedKeys(const T& value, DateForm form) {
  const Json json = encodeJson(value, form);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

// Every key that `value` encodes is required: dropping it, or setting it to null, makes the
// record undecodable. Pass a value whose optional members are absent.
template <class T>
void expectEveryEncodedKeyRequired(const T& value, DateForm form) {
  const Json full = encodeJson(value, form);
  for (const auto& item : full.items()) {
    Json without = full;
    without.erase(item.key());
    EXPECT_THROW(decodeJson<T>(without, form), DecodingError) << "without " << item.key();
    Json nulled = full;
    nulled[item.key()] = nullptr;
    EXPECT_THROW(decodeJson<T>(nulled, form), DecodingError) << "null " << item.key();
  }
}

}  // namespace quillane::samples
