// Feeds arbitrary bytes to the decoders of the records that arrive from outside. A decoder
// must either produce a whole record or throw DecodingError; whatever it produces must encode.
// The JSON text path must accept exactly the texts nlohmann accepts, with the same values, and
// write the bytes nlohmann writes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/json/json_coding.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/records/remote_application_payload.h"
#include "shared/records/session_handshake.h"

namespace {

template <class Record>
void tryDecode(const quillane::Json& json) {
  try {
    auto record = quillane::decodeJson<Record>(json, quillane::DateForm::wireMillis);
    (void)quillane::encodeJsonText(record, quillane::DateForm::wireMillis);
  } catch (const quillane::DecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using quillane::Json;
  const Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
  Json json;
  try {
    json = quillane::parseJsonText(text);
  } catch (const quillane::DecodingError&) {
    if (!reference.is_discarded()) std::abort();
    return 0;
  }
  const std::string referenceText = reference.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (reference.is_discarded() || json != reference ||
      json.dump(-1, ' ', false, Json::error_handler_t::replace) != referenceText ||
      quillane::dumpCompact(json) != referenceText) {
    std::abort();
  }
  tryDecode<quillane::RelayWirePacket>(json);
  tryDecode<quillane::EncryptedSessionEnvelope>(json);
  tryDecode<quillane::SessionHandshakeHello>(json);
  tryDecode<quillane::PairingRequestPayload>(json);
  tryDecode<quillane::RemoteApplicationPayload>(json);
  if (json.is_object() && json.contains("envelope")) {
    tryDecode<quillane::EncryptedSessionEnvelope>(json["envelope"]);
  }
  return 0;
}
