#include "core/coordinator/companion_request_dispatcher.h"

#include "core/security/sanitized_audit_logger.h"

namespace quillane {

void CompanionRequestDispatcher::recordHostAudit(std::string_view category,
                                                 std::string_view outcome,
                                                 const std::string& summary, Date now) {
  if (const auto& logger = auditLogger()) {
    logger->record(category, hostIdentity().deviceId(), outcome, summary, now);
  }
}

std::string CompanionRequestDispatcher::claimedSenderDeviceId(const Json& message) {
  if (!message.is_object()) return {};
  auto claimedBy = [](const Json& object) -> const std::string* {
    auto found = object.find("senderDeviceId");
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
  };
  if (auto envelope = message.find("envelope");
      envelope != message.end() && envelope->is_object()) {
    if (const std::string* id = claimedBy(*envelope)) return *id;
  }
  if (const std::string* id = claimedBy(message)) return *id;
  return {};
}

}  // namespace quillane
