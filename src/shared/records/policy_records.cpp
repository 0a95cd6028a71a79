#include "shared/records/policy_records.h"

namespace quillane {

void CapabilityAuthorizationPolicy::encodeMembers(JsonObjectWriter& out) const {
  out.required("desktopCaptureAuthorized", desktopCaptureAuthorized);
  out.required("desktopInputAuthorized", desktopInputAuthorized);
  out.required("terminalExecutionAuthorized", terminalExecutionAuthorized);
  out.optional("cameraAuthorized", cameraAuthorized);
  out.optional("audioAuthorized", audioAuthorized);
  out.optional("remotePairingAuthorized", remotePairingAuthorized);
  out.required("updatedAt", updatedAt);
}

CapabilityAuthorizationPolicy CapabilityAuthorizationPolicy::decodeMembers(
    const JsonObjectReader& in) {
  return {
      in.required<bool>("desktopCaptureAuthorized"),
      in.required<bool>("desktopInputAuthorized"),
      in.required<bool>("terminalExecutionAuthorized"),
      in.optional<bool>("cameraAuthorized"),
      in.optional<bool>("audioAuthorized"),
      in.optional<bool>("remotePairingAuthorized"),
      in.required<Date>("updatedAt"),
  };
}

void MacTCCPermissionSnapshot::encodeMembers(JsonObjectWriter& out) const {
  out.required("screenRecordingGranted", screenRecordingGranted);
  out.required("accessibilityGranted", accessibilityGranted);
  out.required("sessionScreenLocked", sessionScreenLocked);
}

MacTCCPermissionSnapshot MacTCCPermissionSnapshot::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<bool>("screenRecordingGranted"),
      in.required<bool>("accessibilityGranted"),
      in.required<bool>("sessionScreenLocked"),
  };
}

void SensitiveCommandApprovalItem::encodeMembers(JsonObjectWriter& out) const {
  out.required("id", id);
  out.required("tmuxSessionName", tmuxSessionName);
  out.required("commandPreview", commandPreview);
  out.required("riskCategory", riskCategory);
  out.required("reason", reason);
  out.required("requestedByDeviceId", requestedByDeviceId);
  out.required("createdAt", createdAt);
  out.required("disposition", disposition);
}

SensitiveCommandApprovalItem SensitiveCommandApprovalItem::decodeMembers(
    const JsonObjectReader& in) {
  return {
      in.required<std::string>("id"),
      in.required<std::string>("tmuxSessionName"),
      in.required<std::string>("commandPreview"),
      in.required<std::string>("riskCategory"),
      in.required<std::string>("reason"),
      in.required<std::string>("requestedByDeviceId"),
      in.required<Date>("createdAt"),
      in.required<SensitiveCommandDisposition>("disposition"),
  };
}

void SensitiveCommandApprovalDecision::encodeMembers(JsonObjectWriter& out) const {
  out.required("approvalId", approvalId);
  out.required("approved", approved);
  out.required("verifiedWithBiometrics", verifiedWithBiometrics);
  out.required("decidedByDeviceId", decidedByDeviceId);
  out.required("timestamp", timestamp);
  out.required("signatureBase64", signatureBase64);
}

SensitiveCommandApprovalDecision SensitiveCommandApprovalDecision::decodeMembers(
    const JsonObjectReader& in) {
  return {
      in.required<std::string>("approvalId"),
      in.required<bool>("approved"),
      in.required<bool>("verifiedWithBiometrics"),
      in.required<std::string>("decidedByDeviceId"),
      in.required<Date>("timestamp"),
      in.required<std::string>("signatureBase64"),
  };
}

void SanitizedAuditLogEntry::encodeMembers(JsonObjectWriter& out) const {
  out.required("id", id);
  out.required("timestamp", timestamp);
  out.required("eventCategory", eventCategory);
  out.required("deviceId", deviceId);
  out.required("outcome", outcome);
  out.required("sanitizedSummary", sanitizedSummary);
}

SanitizedAuditLogEntry SanitizedAuditLogEntry::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("id"),
      in.required<Date>("timestamp"),
      in.required<std::string>("eventCategory"),
      in.required<std::string>("deviceId"),
      in.required<std::string>("outcome"),
      in.required<std::string>("sanitizedSummary"),
  };
}

}  // namespace quillane
