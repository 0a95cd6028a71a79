#pragma once

// The gate in front of one-shot terminal input. A fixed rule table, not a parser: the command
// is trimmed and lower-cased, then searched for literal fragments. Commands that could expose
// the machine to the network are refused, risky ones are held for the owner, and the rest are
// safe. Fragments match anywhere, inside arguments and longer words alike.

#include <string>
#include <string_view>
#include <variant>

namespace quillane {

// The classifier's verdict.
class CommandSafetyClassification {
 public:
  struct RequiresExplicitApproval {
    std::string riskCategory;
    std::string reason;
    bool operator==(const RequiresExplicitApproval&) const = default;
  };
  struct ForbiddenBySecurityRule {
    std::string reason;
    bool operator==(const ForbiddenBySecurityRule&) const = default;
  };
  struct Safe {
    bool operator==(const Safe&) const = default;
  };

  static CommandSafetyClassification requiresExplicitApproval(std::string riskCategory,
                                                              std::string reason) {
    return CommandSafetyClassification(
        RequiresExplicitApproval{std::move(riskCategory), std::move(reason)});
  }
  static CommandSafetyClassification forbiddenBySecurityRule(std::string reason) {
    return CommandSafetyClassification(ForbiddenBySecurityRule{std::move(reason)});
  }
  static CommandSafetyClassification safe() { return CommandSafetyClassification(Safe{}); }

  bool isSafe() const { return std::holds_alternative<Safe>(value_); }
  // Present for the held case only.
  const RequiresExplicitApproval* approval() const {
    return std::get_if<RequiresExplicitApproval>(&value_);
  }
  // Present for the refused case only.
  const ForbiddenBySecurityRule* forbidden() const {
    return std::get_if<ForbiddenBySecurityRule>(&value_);
  }

  const std::variant<RequiresExplicitApproval, ForbiddenBySecurityRule, Safe>& value() const {
    return value_;
  }

  bool operator==(const CommandSafetyClassification&) const = default;

 private:
  template <class Case>
  explicit CommandSafetyClassification(Case value) : value_(std::move(value)) {}

  std::variant<RequiresExplicitApproval, ForbiddenBySecurityRule, Safe> value_;
};

class SensitiveCommandClassifier {
 public:
  SensitiveCommandClassifier() = delete;

  // Pure and thread-safe. Forbidden rules win over risk categories; an earlier category wins
  // over a later one.
  static CommandSafetyClassification classify(std::string_view command);
};

}  // namespace quillane
