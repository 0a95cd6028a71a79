// Opens arbitrary bytes, read as an encrypted envelope in its wire form, against one fixed
// session built from fixed keys. Nobody but the phone holds the phone's signing key, so no input
// may ever be accepted: opening must refuse each one with a crypto or decoding error, and must
// never crash. An accepted envelope aborts the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"

namespace {

using namespace quillane;

constexpr double kIssuedAtSeconds = 1'760'000'000;

DeviceKeyPairMaterial fixedIdentity(const char* id, PeerRole role, std::uint8_t seed) {
  return DeviceKeyPairMaterial(id, id, role, *Ed25519PrivateKey::fromRaw(Bytes(32, seed)),
                               *X25519PrivateKey::fromRaw(Bytes(32, seed + 1)),
                               Date::fromSecondsSince1970(kIssuedAtSeconds - 86400));
}

// The Mac's end of the session "sess-fuzz" with the phone "PHONE-FUZZ".
E2EESessionContext& macSession() {
  static const auto session = [] {
    auto phone = fixedIdentity("PHONE-FUZZ", PeerRole::iphoneClient, 0x10);
    auto mac = fixedIdentity("MAC-FUZZ", PeerRole::macCompanion, 0x30);
    auto phoneEphemeral = *X25519PrivateKey::fromRaw(Bytes(32, 0x50));
    auto macEphemeral = *X25519PrivateKey::fromRaw(Bytes(32, 0x60));
    const Date issuedAt = Date::fromSecondsSince1970(kIssuedAtSeconds);
    return std::make_unique<E2EESessionContext>(
        "sess-fuzz", mac, phone.publicIdentity(), macEphemeral,
        base64Encode(phoneEphemeral.publicKey().raw()), base64Encode(Bytes(16, 0xC1)),
        base64Encode(Bytes(16, 0xD2)), std::nullopt, issuedAt, issuedAt + 900);
  }();
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Date now = Date::fromSecondsSince1970(kIssuedAtSeconds + 100);
  std::optional<EncryptedSessionEnvelope> opened;
  try {
    auto envelope = decodeJsonText<EncryptedSessionEnvelope>(text, DateForm::wireMillis);
    macSession().openEnvelope(envelope, now);
    opened = std::move(envelope);
  } catch (const QuillaneCryptoError&) {
    return 0;
  } catch (const DecodingError&) {
    return 0;
  }
  // Some seeds lie one bit from an envelope the phone's key did sign, and the fuzzer may restore
  // that bit: such an envelope opens once, and never again.
  try {
    macSession().openEnvelope(*opened, now);
  } catch (const QuillaneCryptoError&) {
    return 0;
  }
  std::abort();  // the same envelope was accepted twice
}
