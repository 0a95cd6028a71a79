#include "shared/records/relay_wire_packet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using namespace samples;
using Envelopes = std::vector<EncryptedSessionEnvelope>;

RelayWirePacket roundTrip(const RelayWirePacket& packet) {
  return decodeJsonText<RelayWirePacket>(encodeJsonText(packet, DateForm::wireMillis),
                                         DateForm::wireMillis);
}

TEST(RelayWirePacket, EachKindCarriesItsMemberThroughJson) {
  struct Case {
    RelayWirePacket packet;
    const char* memberKey;
  } cases[] = {
      {{.kind = "pairing_request", .requestId = "r-1", .pairingRequest = samplePairingRequest()},
       "pairingRequest"},
      {{.kind = "pairing_response", .requestId = "r-1", .pairingResponse = samplePairingResponse()},
       "pairingResponse"},
      {{.kind = "handshake_hello", .requestId = "r-2", .handshakeHello = sampleHello()},
       "handshakeHello"},
      {{.kind = "handshake_accept", .requestId = "r-2", .handshakeAccept = sampleAccept()},
       "handshakeAccept"},
      {{.kind = "envelope", .requestId = "r-3", .envelope = sampleEnvelope()}, "envelope"},
      {{.kind = "envelope_batch", .envelopes = Envelopes{sampleEnvelope(1), sampleEnvelope(2)}},
       "envelopes"},
      {{.kind = "error", .requestId = "r-4", .errorMessage = "Device is not paired."},
       "errorMessage"},
  };
  for (const auto& c : cases) {
    Json json = encodeJson(c.packet, DateForm::wireMillis);
    std::vector<std::string> keys{"kind", c.memberKey};
    if (c.packet.requestId) keys.push_back("requestId");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(encodedKeys(c.packet, DateForm::wireMillis), keys) << c.packet.kind;
    EXPECT_EQ(roundTrip(c.packet), c.packet) << c.packet.kind;
  }
}

TEST(RelayWirePacket, NestedDatesTakeTheWireForm) {
  RelayWirePacket packet{.kind = "pairing_request", .pairingRequest = samplePairingRequest()};
  Json json = encodeJson(packet, DateForm::wireMillis);
  EXPECT_EQ(json["pairingRequest"]["timestamp"], Json(1765862201250));
  EXPECT_EQ(json["pairingRequest"]["clientIdentity"]["pairedAt"], Json(1765862201250));
}

TEST(RelayWirePacket, AbsentMembersAreLeftOutButAnEmptyBatchIsKept) {
  EXPECT_EQ(encodeJsonText(RelayWirePacket{.kind = "envelope"}, DateForm::wireMillis),
            R"({"kind":"envelope"})");
  RelayWirePacket batch{.kind = "envelope_batch", .requestId = "r-9", .envelopes = Envelopes{}};
  EXPECT_EQ(encodeJsonText(batch, DateForm::wireMillis),
            R"({"envelopes":[],"kind":"envelope_batch","requestId":"r-9"})");
  auto decoded = roundTrip(batch);
  ASSERT_TRUE(decoded.envelopes);
  EXPECT_TRUE(decoded.envelopes->empty());
}

TEST(RelayWirePacket, ReadingIsLenientWhereTheRecordDoesNotJudge) {
  // The kind is not checked against the vocabulary, nor tied to a member; null is absent;
  // unknown keys (a relay's own fields, say) are ignored.
  auto packet = decodeJsonText<RelayWirePacket>(
      R"({"kind":"teleport","requestId":null,"errorMessage":null,"type":"x","envelopes":null})",
      DateForm::wireMillis);
  EXPECT_EQ(packet.kind, "teleport");
  EXPECT_FALSE(packet.requestId);
  EXPECT_FALSE(packet.errorMessage);
  EXPECT_FALSE(packet.envelopes);

  packet = decodeJsonText<RelayWirePacket>(R"({"kind":"envelope","errorMessage":"odd"})",
                                           DateForm::wireMillis);
  EXPECT_FALSE(packet.envelope);
  EXPECT_EQ(packet.errorMessage, "odd");
}

TEST(RelayWirePacket, ABadMemberSpoilsTheWholePacket) {
  Json envelopeWithoutTag = encodeJson(sampleEnvelope(), DateForm::wireMillis);
  envelopeWithoutTag.erase("tagBase64");
  Json badDirection = encodeJson(sampleEnvelope(), DateForm::wireMillis);
  badDirection["direction"] = "c2h";
  Json helloWithoutVersion = encodeJson(sampleHello(), DateForm::wireMillis);
  helloWithoutVersion.erase("protocolVersion");

  const Json cases[] = {
      Json::object({{"requestId", "r-1"}}),
      Json::object({{"kind", nullptr}}),
      Json::object({{"kind", 3}}),
      Json::object({{"kind", "error"}, {"requestId", 12}}),
      Json::object({{"kind", "error"}, {"errorMessage", Json::array()}}),
      Json::object({{"kind", "envelope"}, {"envelope", envelopeWithoutTag}}),
      Json::object({{"kind", "envelope_batch"}, {"envelopes", Json::array({badDirection})}}),
      Json::object({{"kind", "envelope_batch"},
                    {"envelopes", encodeJson(sampleEnvelope(), DateForm::wireMillis)}}),
      Json::object({{"kind", "handshake_hello"}, {"handshakeHello", helloWithoutVersion}}),
      // A member of another kind is still decoded, and must be sound.
      Json::object({{"kind", "error"}, {"envelope", envelopeWithoutTag}}),
      Json::array({"kind", "envelope"}),
      Json("envelope"),
  };
  for (const auto& json : cases) {
    EXPECT_THROW(decodeJson<RelayWirePacket>(json, DateForm::wireMillis), DecodingError)
        << json.dump();
  }
}

TEST(RelayWirePacket, KindWordsMatchTheLinks) {
  EXPECT_EQ(RelayWirePacket::kindPairingRequest, "pairing_request");
  EXPECT_EQ(RelayWirePacket::kindPairingResponse, "pairing_response");
  EXPECT_EQ(RelayWirePacket::kindHandshakeHello, "handshake_hello");
  EXPECT_EQ(RelayWirePacket::kindHandshakeAccept, "handshake_accept");
  EXPECT_EQ(RelayWirePacket::kindEnvelope, "envelope");
  EXPECT_EQ(RelayWirePacket::kindEnvelopeBatch, "envelope_batch");
  EXPECT_EQ(RelayWirePacket::kindError, "error");
}

}  // namespace
}  // namespace quillane
