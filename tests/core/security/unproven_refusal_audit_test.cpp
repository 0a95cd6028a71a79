#include "core/security/unproven_refusal_audit.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/security/dropped_refusal_report.h"
#include "core/security/sanitized_audit_logger.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

const Date kStart = Date::fromSecondsSince1970(1'800'000'000);

class UnprovenRefusalAuditTest : public ::testing::Test {
 protected:
  std::size_t linesOf(std::string_view claimedId) {
    std::size_t lines = 0;
    for (const auto& entry : logger->recentEntries(10'000)) lines += entry.deviceId == claimedId;
    return lines;
  }

  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>(kStart);
  boost::asio::io_context io;
  std::shared_ptr<SanitizedAuditLogger> logger = std::make_shared<SanitizedAuditLogger>();
  std::shared_ptr<DroppedRefusalReport> report = std::make_shared<DroppedRefusalReport>(
      time, io.get_executor(), DroppedRefusalReport::Sinks{});
};

// The allowance is a sliding minute and a sliding hour over all senders together; a line that
// either refuses is counted by the report instead, and takes no place in the other.
TEST_F(UnprovenRefusalAuditTest, LinesAreWrittenWithinTheMinuteAndTheHourAndCountedPastThem) {
  UnprovenRefusalAudit refusals(logger, report, {.perMinute = 3, .perHour = 5});
  struct Case {
    double at;
    bool written;
  };
  const std::vector<Case> cases{
      {0, true},     {0, true},     {10, true},
      {20, false},  // the minute's three are spent (and the hour is not charged)
      {60, true},   // the two at 0 have left the minute
      {70, true},   // the hour's five are spent: 0, 0, 10, 60, 70
      {80, false},   {3599, false}, {3600, true},  // the two at 0 have left the hour
      {3600, true},                                // the hour's five again: 10, 60, 70, 3600, 3600
      {3600, false},
  };
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "forged-" + std::to_string(i);
    refusals.record("PAIRING", id, "REJECTED_UNKNOWN_TOKEN", "Pairing rejected",
                    kStart + cases[i].at);
    EXPECT_EQ(linesOf(id), cases[i].written ? 1u : 0u) << "case " << i << " at " << cases[i].at;
    counted += cases[i].written ? 0 : 1;
    EXPECT_EQ(report->tally().unlogged, counted) << "case " << i;
  }
  const auto tally = report->tally();
  ASSERT_EQ(tally.unloggedKinds.size(), 1u);
  EXPECT_EQ(tally.unloggedKinds[0],
            std::make_pair(std::string("PAIRING REJECTED_UNKNOWN_TOKEN"), counted));
  EXPECT_EQ(tally.dropped, 0u);
}

// Without a report nothing could tell the owner of a line left out: every line is written.
TEST_F(UnprovenRefusalAuditTest, WithoutAReportEveryLineIsWritten) {
  UnprovenRefusalAudit refusals(logger, nullptr, {.perMinute = 1, .perHour = 1});
  for (int i = 0; i < 5; ++i) {
    refusals.record("PAIRING", "forged", "REJECTED_UNKNOWN_TOKEN", "Pairing rejected", kStart);
  }
  EXPECT_EQ(linesOf("forged"), 5u);
}

}  // namespace
}  // namespace quillane
