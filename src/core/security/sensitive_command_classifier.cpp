#include "core/security/sensitive_command_classifier.h"

#include <array>
#include <vector>

#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

struct ForbiddenRule {
  std::string_view pattern;
  std::string_view reason;
};

constexpr std::string_view kRawListenerReason = "Creating a raw network listener is forbidden.";

constexpr std::array<ForbiddenRule, 7> kForbiddenRules{{
    {"0.0.0.0", "Exposing listeners on 0.0.0.0 is forbidden by security policy."},
    {"nc -l", kRawListenerReason},
    {"ncat -l", kRawListenerReason},
    {"socat tcp-listen", kRawListenerReason},
    {"ssh -r ", "Reverse SSH port forwarding is forbidden."},
    {"upnpc", "Router UPnP port forwarding is forbidden."},
    {"natpmpc", "Router NAT-PMP port forwarding is forbidden."},
}};

struct RiskCategory {
  std::vector<std::string_view> keywords;
  std::string_view category;
  std::string_view reason;
};

// Several keywords end with one space on purpose: "ssh " must not match "sshd".
const std::array<RiskCategory, 7> kRiskCategories{{
    {{"sudo ", "su -", "doas "},
     "PRIVILEGE_ESCALATION",
     "Privileged command execution requires explicit owner approval."},
    {{"rm -rf", "rm -fr", "shred ", "mkfs", "diskutil erase", "dd if="},
     "DESTRUCTIVE_FILESYSTEM",
     "Potentially destructive filesystem command requires explicit approval."},
    {{"pfctl", "ufw ", "iptables", "socketfilterfw"},
     "FIREWALL_MODIFICATION",
     "Firewall or packet filter change requires explicit owner approval."},
    {{"ssh ", "scp ", "rsync ", "sftp "},
     "REMOTE_TRANSFER_OR_VPS",
     "Outbound SSH/SCP/rsync or VPS operation requires explicit owner approval."},
    {{"git push", "git reset --hard", "git clean -f", "git checkout --", "git branch -d"},
     "GIT_HISTORY_OR_REMOTE",
     "Git remote push or destructive worktree reset requires explicit owner approval."},
    {{"launchctl", "systemctl", "pm2 ", "crontab"},
     "SERVICE_DAEMON_CONTROL",
     "Background daemon or service modification requires explicit owner approval."},
    {{"security ", "keychain", "codesign "},
     "SIGNING_OR_KEYCHAIN",
     "Keychain or code-signing operation requires explicit owner approval."},
}};

// The keyword without its surrounding spaces and tabs, for the whole-command comparison.
std::string_view trimmedKeyword(std::string_view keyword) {
  const auto first = keyword.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = keyword.find_last_not_of(" \t");
  return keyword.substr(first, last - first + 1);
}

}  // namespace

CommandSafetyClassification SensitiveCommandClassifier::classify(std::string_view command) {
  const std::string normalized = lowercasedText(trimmingWhitespaceAndNewlines(command));
  if (normalized.empty()) return CommandSafetyClassification::safe();

  for (const auto& rule : kForbiddenRules) {
    if (normalized.find(rule.pattern) != std::string::npos) {
      return CommandSafetyClassification::forbiddenBySecurityRule(std::string(rule.reason));
    }
  }
  for (const auto& risk : kRiskCategories) {
    for (const auto keyword : risk.keywords) {
      if (normalized == trimmedKeyword(keyword) || normalized.find(keyword) != std::string::npos) {
        return CommandSafetyClassification::requiresExplicitApproval(std::string(risk.category),
                                                                     std::string(risk.reason));
      }
    }
  }
  return CommandSafetyClassification::safe();
}

}  // namespace quillane
