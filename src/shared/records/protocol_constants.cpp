#include "shared/records/protocol_constants.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace quillane {

std::optional<PeerRole> peerRoleFromRawValue(std::string_view text) {
  return enumFromRawValue<PeerRole>(text);
}

PeerRole JsonCoder<PeerRole>::decode(const Json& json, DateForm) {
  if (!json.is_string()) {
    throw DecodingError(std::string("expected a string, found ") + json.type_name());
  }
  const auto& text = json.get_ref<const std::string&>();
  // The root locale keeps the result independent of the process's locale settings.
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);

  if (lowered == "iphone_client" || lowered == "iphoneclient") return PeerRole::iphoneClient;
  if (lowered == "android_client" || lowered == "androidclient") return PeerRole::androidClient;
  if (lowered == "mac_companion" || lowered == "maccompanion") return PeerRole::macCompanion;
  throw json_detail::invalidEnumValue("PeerRole", lowered);
}

}  // namespace quillane
