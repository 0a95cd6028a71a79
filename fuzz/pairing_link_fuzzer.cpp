// Feeds arbitrary text to the pairing link reader. A link either reads into a bootstrap or is
// refused with its error; a bootstrap that was read makes a link again, which reads back to the
// same bootstrap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "shared/pairing/pairing_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quillane::Date now = quillane::Date::fromSecondsSince1970(1'780'000'000);
  quillane::LocalOwnerPairingBootstrap bootstrap;
  try {
    bootstrap = quillane::PairingLink::parse(text, now);
  } catch (const std::exception&) {
    return 0;
  }
  if (const auto link = quillane::PairingLink::url(bootstrap)) {
    try {
      const auto again = quillane::PairingLink::parse(*link, now);
      if (again.tokenId != bootstrap.tokenId || again.oneTimeCode != bootstrap.oneTimeCode ||
          again.relayURL != bootstrap.relayURL ||
          again.relayChannelSecretHex != bootstrap.relayChannelSecretHex) {
        std::abort();
      }
    } catch (const quillane::PairingLink::ParseError& error) {
      // Only the length rule may refuse a link made of values that were read: the link's own
      // escaping can make it longer than the text it was read from.
      if (error.errorCase() != quillane::PairingLink::ParseError::Case::notAPairingLink) {
        std::abort();
      }
    }
  }
  return 0;
}
