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

}  // namespace quillane
