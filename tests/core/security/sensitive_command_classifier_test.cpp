#include "core/security/sensitive_command_classifier.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quillane {

void PrintTo(const CommandSafetyClassification& value, std::ostream* out) {
  if (const auto* held = value.approval()) {
    *out << "requiresExplicitApproval(" << held->riskCategory << ", " << held->reason << ")";
  } else if (const auto* refused = value.forbidden()) {
    *out << "forbiddenBySecurityRule(" << refused->reason << ")";
  } else {
    *out << "safe";
  }
}

namespace {

using Verdict = CommandSafetyClassification;

const std::string kListener = "Creating a raw network listener is forbidden.";
const Verdict kSafe = Verdict::safe();

Verdict forbidden(const std::string& reason) { return Verdict::forbiddenBySecurityRule(reason); }

Verdict held(const std::string& category) {
  static const std::pair<std::string, std::string> reasons[] = {
      {"PRIVILEGE_ESCALATION", "Privileged command execution requires explicit owner approval."},
      {"DESTRUCTIVE_FILESYSTEM",
       "Potentially destructive filesystem command requires explicit approval."},
      {"FIREWALL_MODIFICATION",
       "Firewall or packet filter change requires explicit owner approval."},
      {"REMOTE_TRANSFER_OR_VPS",
       "Outbound SSH/SCP/rsync or VPS operation requires explicit owner approval."},
      {"GIT_HISTORY_OR_REMOTE",
       "Git remote push or destructive worktree reset requires explicit owner approval."},
      {"SERVICE_DAEMON_CONTROL",
       "Background daemon or service modification requires explicit owner approval."},
      {"SIGNING_OR_KEYCHAIN",
       "Keychain or code-signing operation requires explicit owner approval."},
  };
  for (const auto& [name, reason] : reasons) {
    if (name == category) return Verdict::requiresExplicitApproval(name, reason);
  }
  ADD_FAILURE() << "unknown category " << category;
  return kSafe;
}

TEST(SensitiveCommandClassifier, RuleTable) {
  struct Row {
    std::string command;
    Verdict expected;
  } rows[] = {
      // Nothing left after trimming.
      {"", kSafe},
      {" \t\r\n \u00A0\u2028\u3000", kSafe},
      // Forbidden rules, each pattern.
      {"python3 -m http.server --bind 0.0.0.0",
       forbidden("Exposing listeners on 0.0.0.0 is forbidden by security policy.")},
      {"echo 0.0.0.0", forbidden("Exposing listeners on 0.0.0.0 is forbidden by security policy.")},
      {"nc -lk 9000", forbidden(kListener)},
      {"ncat -l 9000", forbidden(kListener)},
      {"socat TCP-LISTEN:9000 -", forbidden(kListener)},
      {"ssh -R 9000:localhost:22 host", forbidden("Reverse SSH port forwarding is forbidden.")},
      {"upnpc -a 1 2 3", forbidden("Router UPnP port forwarding is forbidden.")},
      {"natpmpc -a 1 2", forbidden("Router NAT-PMP port forwarding is forbidden.")},
      // Forbidden rules win over every category; earlier categories win over later ones.
      {"sudo nc -l 80", forbidden(kListener)},
      {"sudo rm -rf /tmp/x", held("PRIVILEGE_ESCALATION")},
      // Lower-casing, and equality with the keyword without its trailing space.
      {"SUDO ls", held("PRIVILEGE_ESCALATION")},
      {"sudo", held("PRIVILEGE_ESCALATION")},
      {"  ssh \n", held("REMOTE_TRANSFER_OR_VPS")},
      {"UFW", held("FIREWALL_MODIFICATION")},
      {"su -", held("PRIVILEGE_ESCALATION")},
      {"doas", held("PRIVILEGE_ESCALATION")},
      // No word boundaries: a longer word ending in a keyword matches; two spaces do not.
      {"pseudosudo ls", held("PRIVILEGE_ESCALATION")},
      {"git  push origin", kSafe},
      {"sshd -t", kSafe},
      // One keyword of each remaining category.
      {"dd if=/dev/zero of=disk.img", held("DESTRUCTIVE_FILESYSTEM")},
      {"mkfs.ext4 /dev/sdb1", held("DESTRUCTIVE_FILESYSTEM")},
      {"rm -fr build", held("DESTRUCTIVE_FILESYSTEM")},
      {"iptables -L", held("FIREWALL_MODIFICATION")},
      {"rsync -a . host:dst", held("REMOTE_TRANSFER_OR_VPS")},
      {"ssh host uptime", held("REMOTE_TRANSFER_OR_VPS")},
      {"git push origin main", held("GIT_HISTORY_OR_REMOTE")},
      {"git branch -D old", held("GIT_HISTORY_OR_REMOTE")},
      {"git checkout -- file.txt", held("GIT_HISTORY_OR_REMOTE")},
      {"systemctl --user restart x", held("SERVICE_DAEMON_CONTROL")},
      {"crontab -l", held("SERVICE_DAEMON_CONTROL")},
      {"pm2 list", held("SERVICE_DAEMON_CONTROL")},
      {"security find-generic-password", held("SIGNING_OR_KEYCHAIN")},
      {"cat login.KEYCHAIN-db", held("SIGNING_OR_KEYCHAIN")},
      // Safe commands.
      {"git status", kSafe},
      {"ls -la ~/projects", kSafe},
      {"rm file.txt", kSafe},
      {"echo 0.0.0.1", kSafe},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SensitiveCommandClassifier::classify(row.command), row.expected) << row.command;
  }
}

// Every keyword of every category, inside a command, is held under its own category.
TEST(SensitiveCommandClassifier, EveryKeywordIsHeldUnderItsCategory) {
  const std::pair<std::string, std::vector<std::string>> table[] = {
      {"PRIVILEGE_ESCALATION", {"sudo ", "su -", "doas "}},
      {"DESTRUCTIVE_FILESYSTEM",
       {"rm -rf", "rm -fr", "shred ", "mkfs", "diskutil erase", "dd if="}},
      {"FIREWALL_MODIFICATION", {"pfctl", "ufw ", "iptables", "socketfilterfw"}},
      {"REMOTE_TRANSFER_OR_VPS", {"ssh ", "scp ", "rsync ", "sftp "}},
      {"GIT_HISTORY_OR_REMOTE",
       {"git push", "git reset --hard", "git clean -f", "git checkout --", "git branch -d"}},
      {"SERVICE_DAEMON_CONTROL", {"launchctl", "systemctl", "pm2 ", "crontab"}},
      {"SIGNING_OR_KEYCHAIN", {"security ", "keychain", "codesign "}},
  };
  for (const auto& [category, keywords] : table) {
    for (const auto& keyword : keywords) {
      const std::string command = "cd work; " + keyword + "target";
      EXPECT_EQ(SensitiveCommandClassifier::classify(command), held(category)) << command;
    }
  }
}

TEST(SensitiveCommandClassifier, LowerCasesBeyondAscii) {
  // Full Unicode lower-casing: the Kelvin sign becomes "k", so the fragment appears.
  EXPECT_EQ(SensitiveCommandClassifier::classify("cat \u212Aeychain.db"),
            held("SIGNING_OR_KEYCHAIN"));
  // Non-breaking and ideographic spaces are trimmed like ASCII ones before the equality rule.
  EXPECT_EQ(SensitiveCommandClassifier::classify("\u00A0Sudo\u3000"), held("PRIVILEGE_ESCALATION"));
}

}  // namespace
}  // namespace quillane
