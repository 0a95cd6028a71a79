#include "core/security/explicit_approval_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/security/sanitized_audit_logger.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/bytes.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using Disposition = SensitiveCommandDisposition;

// A phone that signs its decisions, and a queue whose clock the test moves.
class ExplicitApprovalQueueTest : public ::testing::Test {
 protected:
  SensitiveCommandApprovalItem hold(const std::string& preview = "sudo ls",
                                    const std::string& device = "phone-1") {
    return queue.enqueue("work", preview, "PRIVILEGE_ESCALATION", "needs the owner", device);
  }

  // Signs the decision as the phone does: always over "true" for biometrics.
  SensitiveCommandApprovalDecision decide(const std::string& approvalId, bool approved,
                                          const std::string& device = "phone-1") {
    SensitiveCommandApprovalDecision decision{
        .approvalId = approvalId,
        .approved = approved,
        .verifiedWithBiometrics = true,
        .decidedByDeviceId = device,
        .timestamp = Date::fromMillisecondsSince1970(1'766'000'000'123.0),
        .signatureBase64 = "",
    };
    decision.signatureBase64 = sign(decision);
    return decision;
  }

  std::string sign(const SensitiveCommandApprovalDecision& decision) const {
    const auto bytes = ExplicitApprovalQueue::canonicalBytesForDecision(
        decision.approvalId, decision.approved, true, decision.decidedByDeviceId,
        decision.timestamp);
    return base64Encode(phoneKey.sign(*bytes));
  }

  std::string phonePublicKey() const { return base64Encode(phoneKey.publicKey().raw()); }

  const std::shared_ptr<ManualTimeSource> time =
      std::make_shared<ManualTimeSource>(Date::fromSecondsSince1970(1'766'000'000));
  ExplicitApprovalQueue queue{time};
  Ed25519PrivateKey phoneKey = Ed25519PrivateKey::generate();
  SanitizedAuditLogger logger;
};

TEST_F(ExplicitApprovalQueueTest, CanonicalBytesLayout) {
  const auto bytes = ExplicitApprovalQueue::canonicalBytesForDecision(
      "A-1", true, false, "phone-1", Date::fromMillisecondsSince1970(1'700'000'000'000.5));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(toString(*bytes),
            std::string(domain_labels::approvalDecision) + "A-1|true|false|phone-1|1700000000001");
  EXPECT_EQ(toString(*ExplicitApprovalQueue::canonicalBytesForDecision(
                "x", false, true, "", Date::fromMillisecondsSince1970(-1'500.5))),
            std::string(domain_labels::approvalDecision) + "x|false|true||-1501");
  EXPECT_FALSE(ExplicitApprovalQueue::canonicalBytesForDecision("x", true, true, "d",
                                                                Date::fromSecondsSince1970(1e300)));
}

TEST_F(ExplicitApprovalQueueTest, EnqueueStoresARedactedPendingItem) {
  const auto first = hold("sudo pair --pair-code ABCD-EF23 " + std::string(44, 'Q'));
  const auto second = hold();
  EXPECT_EQ(first.commandPreview, "sudo pair --pair-code [REDACTED] [REDACTED_KEY_MATERIAL]");
  EXPECT_EQ(first.disposition, Disposition::pending);
  EXPECT_EQ(first.createdAt, time->now());
  EXPECT_EQ(first.tmuxSessionName, "work");
  EXPECT_EQ(first.riskCategory, "PRIVILEGE_ESCALATION");
  EXPECT_EQ(first.reason, "needs the owner");
  EXPECT_EQ(first.requestedByDeviceId, "phone-1");
  ASSERT_TRUE(Uuid::parse(first.id));
  EXPECT_EQ(Uuid::parse(first.id)->upperText(), first.id);
  EXPECT_NE(first.id, second.id);
}

TEST_F(ExplicitApprovalQueueTest, ValidDecisionsSetTheDispositionEachTimeAndAreAudited) {
  const auto item = hold();
  auto updated = queue.applyDecision(decide(item.id, true), phonePublicKey(), &logger);
  EXPECT_EQ(updated.disposition, Disposition::approvedOnce);
  EXPECT_EQ(updated.commandPreview, item.commandPreview);

  time->jumpWallClock(5);
  updated = queue.applyDecision(decide(item.id, false), phonePublicKey(), &logger);
  EXPECT_EQ(updated.disposition, Disposition::denied);
  EXPECT_EQ(queue.listAll().at(0).disposition, Disposition::denied);

  const auto entries = logger.recentEntries(10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].outcome, "APPROVED_ONCE");
  EXPECT_EQ(entries[1].eventCategory, "SENSITIVE_APPROVAL");
  EXPECT_EQ(entries[1].deviceId, "phone-1");
  EXPECT_EQ(entries[1].outcome, "DENIED");
  EXPECT_EQ(entries[1].sanitizedSummary, "Approval " + item.id +
                                             " (PRIVILEGE_ESCALATION) marked DENIED with "
                                             "biometric verification");
  EXPECT_EQ(entries[1].timestamp, time->now());

  // Without a logger the decision still applies.
  EXPECT_EQ(queue.applyDecision(decide(item.id, true), phonePublicKey(), nullptr).disposition,
            Disposition::approvedOnce);
}

// The queue does not tie a decision to the phone that asked: the caller has matched the signer
// with the sending phone, and the owner may answer from any of their phones.
TEST_F(ExplicitApprovalQueueTest, DecisionFromAnotherPhoneOfTheOwnerApplies) {
  const auto item = hold("sudo ls", "phone-1");
  const auto updated =
      queue.applyDecision(decide(item.id, true, "phone-2"), phonePublicKey(), &logger);
  EXPECT_EQ(updated.disposition, Disposition::approvedOnce);
  EXPECT_EQ(logger.recentEntries(1).at(0).deviceId, "phone-2");
}

TEST_F(ExplicitApprovalQueueTest, RefusedDecisionsChangeAndRecordNothing) {
  const auto item = hold();
  const auto otherKey = base64Encode(Ed25519PrivateKey::generate().publicKey().raw());
  using CryptoCase = QuillaneCryptoError::Case;

  struct Row {
    std::string name;
    SensitiveCommandApprovalDecision decision;
    std::string signer;
    std::optional<CryptoCase> cryptoError;  // else the policy error below
    std::optional<SecurityPolicyError> policyError;
  };
  auto withoutBiometrics = decide(item.id, false);
  withoutBiometrics.verifiedWithBiometrics = false;
  withoutBiometrics.signatureBase64 = "not base64 at all";  // refused before it is looked at
  auto flipped = decide(item.id, false);
  flipped.approved = true;
  auto badSignatureText = decide(item.id, true);
  badSignatureText.signatureBase64 = "AAA";
  auto farFuture = decide(item.id, true);
  farFuture.timestamp = Date::fromSecondsSince1970(1e300);
  auto tampered = decide(item.id, true);
  tampered.decidedByDeviceId = "phone-9";

  const Row rows[] = {
      {"no biometrics", withoutBiometrics, phonePublicKey(), std::nullopt,
       SecurityPolicyError::plain(SecurityPolicyError::Case::biometricVerificationRequired)},
      {"signed false, sent true", flipped, phonePublicKey(),
       CryptoCase::signatureVerificationFailed, std::nullopt},
      {"other device id", tampered, phonePublicKey(), CryptoCase::signatureVerificationFailed,
       std::nullopt},
      {"other phone's key", decide(item.id, true), otherKey,
       CryptoCase::signatureVerificationFailed, std::nullopt},
      {"key of 31 bytes", decide(item.id, true), base64Encode(Bytes(31, 7)),
       CryptoCase::invalidBase64KeyMaterial, std::nullopt},
      {"key not base64", decide(item.id, true), phonePublicKey() + " ",
       CryptoCase::invalidBase64KeyMaterial, std::nullopt},
      {"signature not base64", badSignatureText, phonePublicKey(),
       CryptoCase::invalidBase64KeyMaterial, std::nullopt},
      {"timestamp without millisecond form", farFuture, phonePublicKey(),
       CryptoCase::signatureVerificationFailed, std::nullopt},
      {"unknown id", decide("0F0F0F0F-0000-4000-8000-000000000000", true), phonePublicKey(),
       std::nullopt,
       SecurityPolicyError::approvalPendingNotFound("0F0F0F0F-0000-4000-8000-000000000000")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      queue.applyDecision(row.decision, row.signer, &logger);
      ADD_FAILURE() << "accepted";
    } catch (const QuillaneCryptoError& error) {
      ASSERT_TRUE(row.cryptoError) << error.what();
      EXPECT_EQ(error.errorCase(), *row.cryptoError);
    } catch (const SecurityPolicyError& error) {
      ASSERT_TRUE(row.policyError) << error.what();
      EXPECT_EQ(error, *row.policyError);
      EXPECT_EQ(error.errorDescription(), row.policyError->errorDescription());
    }
  }
  EXPECT_EQ(queue.listAll().at(0).disposition, Disposition::pending);
  EXPECT_TRUE(logger.recentEntries(10).empty());
}

TEST_F(ExplicitApprovalQueueTest, ListAllIsNewestFirstWithTiesInQueueingOrder) {
  hold("a");
  time->jumpWallClock(10);
  hold("b");
  hold("c");
  time->jumpWallClock(-100);
  hold("d");
  std::vector<std::string> previews;
  for (const auto& item : queue.listAll()) previews.push_back(item.commandPreview);
  EXPECT_EQ(previews, (std::vector<std::string>{"b", "c", "a", "d"}));
}

TEST_F(ExplicitApprovalQueueTest, ConcurrentEnqueueAndDecisionsKeepEveryItem) {
  const auto first = hold();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto item = hold("sudo ls", "phone-" + std::to_string(t));
        queue.applyDecision(decide(item.id, true, item.requestedByDeviceId), phonePublicKey(),
                            &logger);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.listAll().size(), 201u);
  EXPECT_EQ(logger.recentEntries(1000).size(), 200u);
  EXPECT_EQ(queue.listAll().front().id, first.id) << "ties keep their queueing order";
}

// A long command keeps only the head of its redacted text, as the approval notice shows it.
TEST_F(ExplicitApprovalQueueTest, AKeptPreviewIsRedactedThenCut) {
  const std::string secret = "--pair-code ABCD-EF23 ";
  const auto item = hold("sudo " + secret + std::string(1 << 20, '.'));
  EXPECT_EQ(item.commandPreview.size(),
            ExplicitApprovalQueue::kMaxPreviewBytes + kCutTextMark.size());
  EXPECT_TRUE(item.commandPreview.starts_with("sudo --pair-code [REDACTED] ..."));
  EXPECT_TRUE(item.commandPreview.ends_with(kCutTextMark));
  EXPECT_EQ(queue.listAll().at(0).commandPreview, item.commandPreview);
}

// Each phone has at most a few commands waiting; a decision or the end of a command's lifetime
// makes room, and decided items are forgotten first when the whole queue is full.
TEST_F(ExplicitApprovalQueueTest, WaitingCommandsAreBoundedPerPhoneAndInAll) {
  constexpr auto perPhone = ExplicitApprovalQueue::kMaxPendingPerDevice;
  std::vector<SensitiveCommandApprovalItem> held;
  for (std::size_t i = 0; i < perPhone; ++i) held.push_back(hold());
  try {
    hold();
    ADD_FAILURE() << "a command beyond the bound was held";
  } catch (const ApprovalQueueFullError& error) {
    EXPECT_EQ(std::string(error.what()),
              "This phone already has 16 commands waiting for the owner's approval; approve or "
              "deny them first (a command waits at most 60 minutes).");
  }
  EXPECT_NO_THROW(hold("sudo ls", "phone-2"));
  queue.applyDecision(decide(held[3].id, false), phonePublicKey(), &logger);
  EXPECT_NO_THROW(hold());
  EXPECT_THROW(hold(), ApprovalQueueFullError);

  // An hour later nothing waits any more, and a late decision finds nothing.
  time->jumpWallClock(ExplicitApprovalQueue::kPendingLifetimeSeconds + 1);
  EXPECT_THROW(queue.applyDecision(decide(held[0].id, true), phonePublicKey(), &logger),
               SecurityPolicyError);
  for (std::size_t i = 0; i < perPhone; ++i) hold();
  ASSERT_EQ(queue.listAll().size(), perPhone + 1) << "the decided item and the new ones";

  // The whole queue full of decided items: each new one replaces the oldest decided.
  for (std::size_t i = queue.listAll().size(); i < ExplicitApprovalQueue::kMaxItems; ++i) {
    const auto item = hold("sudo ls", "phone-" + std::to_string(i));
    queue.applyDecision(decide(item.id, true, item.requestedByDeviceId), phonePublicKey(), nullptr);
  }
  ASSERT_EQ(queue.listAll().size(), ExplicitApprovalQueue::kMaxItems);
  EXPECT_NO_THROW(hold("sudo ls", "phone-new"));
  EXPECT_EQ(queue.listAll().size(), ExplicitApprovalQueue::kMaxItems);
  EXPECT_THROW(queue.applyDecision(decide(held[3].id, true), phonePublicKey(), &logger),
               SecurityPolicyError)
      << "the oldest decided item made room";

  // Full of waiting commands, from as many phones: one more is refused.
  ExplicitApprovalQueue full{time};
  for (std::size_t i = 0; i < ExplicitApprovalQueue::kMaxItems; ++i) {
    full.enqueue("work", "sudo ls", "PRIVILEGE_ESCALATION", "needs the owner",
                 "phone-" + std::to_string(i / perPhone));
  }
  EXPECT_THROW(
      full.enqueue("work", "sudo ls", "PRIVILEGE_ESCALATION", "needs the owner", "phone-last"),
      ApprovalQueueFullError);
}

}  // namespace
}  // namespace quillane
