#pragma once

// The owner's policy decisions as they travel to the phone and reach the stores: capability
// switches, the privacy-permission state, the gating mode of one-shot terminal input, a command
// held for approval with the owner's signed answer, and one line of the audit log.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/json/enum_traits.h"
#include "shared/json/json_coding.h"
#include "shared/text/date.h"

namespace quillane {

// What a paired phone may do. The last three switches may be absent, and an absent switch
// counts as off everywhere a decision is made; only the stored file and the status report show
// the difference between absent and false.
struct CapabilityAuthorizationPolicy {
  bool desktopCaptureAuthorized = false;
  bool desktopInputAuthorized = false;
  bool terminalExecutionAuthorized = false;
  std::optional<bool> cameraAuthorized;
  std::optional<bool> audioAuthorized;
  std::optional<bool> remotePairingAuthorized;
  Date updatedAt;

  bool allowsCamera() const { return cameraAuthorized.value_or(false); }
  bool allowsAudio() const { return audioAuthorized.value_or(false); }
  bool allowsRemotePairing() const { return remotePairingAuthorized.value_or(false); }

  bool operator==(const CapabilityAuthorizationPolicy&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static CapabilityAuthorizationPolicy decodeMembers(const JsonObjectReader& in);
};

// The host's privacy-permission and console state, read at the moment it is built.
struct MacTCCPermissionSnapshot {
  bool screenRecordingGranted = false;
  bool accessibilityGranted = false;
  // The console session reports its screen locked, or that it is not on the console.
  bool sessionScreenLocked = false;

  bool operator==(const MacTCCPermissionSnapshot&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static MacTCCPermissionSnapshot decodeMembers(const JsonObjectReader& in);
};

// How one-shot terminal input is gated.
enum class ExecutionPolicyMode {
  // Nothing is run: a safe command comes back as a gated notice, a risky one waits for approval.
  gatedApprovalRequired,
  // Safe commands run in their tmux session; risky and forbidden ones are still held or refused.
  ownerApprovedInteractive,
};

template <>
struct EnumTraits<ExecutionPolicyMode> {
  static constexpr std::string_view name = "ExecutionPolicyMode";
  static constexpr std::array cases{
      std::pair{ExecutionPolicyMode::gatedApprovalRequired,
                std::string_view("GATED_APPROVAL_REQUIRED")},
      std::pair{ExecutionPolicyMode::ownerApprovedInteractive,
                std::string_view("OWNER_APPROVED_INTERACTIVE")},
  };
};

// The state of a held command: new items are pending until the owner decides.
enum class SensitiveCommandDisposition { pending, approvedOnce, denied };

template <>
struct EnumTraits<SensitiveCommandDisposition> {
  static constexpr std::string_view name = "SensitiveCommandDisposition";
  static constexpr std::array cases{
      std::pair{SensitiveCommandDisposition::pending, std::string_view("PENDING")},
      std::pair{SensitiveCommandDisposition::approvedOnce, std::string_view("APPROVED_ONCE")},
      std::pair{SensitiveCommandDisposition::denied, std::string_view("DENIED")},
  };
};

// A terminal command held for the owner's explicit approval, identified by `id`.
struct SensitiveCommandApprovalItem {
  // A fresh UUID in canonical upper-case text form.
  std::string id;
  std::string tmuxSessionName;
  // The command after audit redaction; never the raw command.
  std::string commandPreview;
  // The classifier's risk word, upper snake case.
  std::string riskCategory;
  std::string reason;
  std::string requestedByDeviceId;
  Date createdAt;
  SensitiveCommandDisposition disposition = SensitiveCommandDisposition::pending;

  bool operator==(const SensitiveCommandApprovalItem&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static SensitiveCommandApprovalItem decodeMembers(const JsonObjectReader& in);
};

// The owner's answer to one held command, signed on the phone over the canonical decision text
// built from the first five members.
struct SensitiveCommandApprovalDecision {
  std::string approvalId;
  bool approved = false;
  bool verifiedWithBiometrics = false;
  std::string decidedByDeviceId;
  Date timestamp;
  // Base64 of the phone's Ed25519 signature.
  std::string signatureBase64;

  bool operator==(const SensitiveCommandApprovalDecision&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static SensitiveCommandApprovalDecision decodeMembers(const JsonObjectReader& in);
};

// One line of the audit log, identified by `id`; the summary is already redacted.
struct SanitizedAuditLogEntry {
  std::string id;
  Date timestamp;
  // Upper-case category word, e.g. "PAIRING", "CAPABILITY_POLICY".
  std::string eventCategory;
  std::string deviceId;
  // Upper-case outcome word, e.g. "REVOKED", "UPDATED".
  std::string outcome;
  std::string sanitizedSummary;

  bool operator==(const SanitizedAuditLogEntry&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static SanitizedAuditLogEntry decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
