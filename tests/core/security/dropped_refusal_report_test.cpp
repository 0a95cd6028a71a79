#include "core/security/dropped_refusal_report.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using Reason = DroppedRefusalReport::DropReason;

class DroppedRefusalReportTest : public ::testing::Test {
 protected:
  // Moves the clock and runs the timers that fell due.
  void advance(double seconds) {
    time->advance(seconds);
    io.restart();
    io.poll();
  }

  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  boost::asio::io_context io;
  std::vector<std::pair<std::string, Date>> audited;
  std::vector<std::string> said;
  std::shared_ptr<DroppedRefusalReport> report = std::make_shared<DroppedRefusalReport>(
      time, io.get_executor(),
      DroppedRefusalReport::Sinks{
          .audit =
              [this](const std::string& summary, Date at) {
                audited.push_back({summary, at});
              },
          .say = [this](const std::string& line) { said.push_back(line); }});
};

// One line a minute while refusals are dropped, none while none are, whatever their number.
TEST_F(DroppedRefusalReportTest, OneLineAMinuteWhileRefusalsAreDropped) {
  const Date start = time->now();
  for (int i = 0; i < 10'000; ++i)
    report->noteDropped("forged-" + std::to_string(i % 3), Reason::provedNoPhone);
  advance(59);
  EXPECT_TRUE(audited.empty());
  advance(1);
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].second, start + 60);
  EXPECT_EQ(said, std::vector<std::string>{audited[0].first});
  EXPECT_EQ(audited[0].first,
            "Dropped 10000 refusals without an answer in 60 s: 10000 proved no paired phone; they "
            "claimed 3 distinct sender ids (an id a message claims is not proof of who sent it), "
            "the most claimed: \"forged-0\" (3334), \"forged-1\" (3333), \"forged-2\" (3333).");

  // Quiet: nothing more is written.
  advance(600);
  EXPECT_EQ(audited.size(), 1u);

  // The next drop starts the next minute.
  advance(5);
  report->noteDropped("", Reason::tooManyWaitingApart);
  advance(30);
  report->noteDropped("", Reason::tooManyWaitingApart);
  advance(30);
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_EQ(audited[1].first,
            "Dropped 2 refusals without an answer in 60 s: 2 came while too many messages no "
            "paired phone vouches for waited; they claimed 1 distinct sender id (an id a message "
            "claims is not proof of who sent it), the most claimed: none (2).");
}

TEST_F(DroppedRefusalReportTest, AFlushWritesWhatWasNotedAtOnceAndOnlyOnce) {
  report->flush();
  EXPECT_TRUE(audited.empty());
  report->noteDropped("A", Reason::provedNoPhone);
  advance(12.5);
  report->flush();
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_NE(audited[0].first.find("Dropped 1 refusal without an answer in 13 s"), std::string::npos)
      << audited[0].first;
  // The minute that had begun does not write it again.
  advance(120);
  EXPECT_EQ(audited.size(), 1u);
}

// Refusals answered without a line of their own share the minute's line with those dropped:
// counted by kind (the first kMaxKindsNamed kinds by name, the rest together), their ids counted
// with the others'.
TEST_F(DroppedRefusalReportTest, RefusalsLeftOutOfTheLogAreCountedByKindInTheSameLine) {
  report->noteUnlogged("PAIRING REJECTED_UNKNOWN_TOKEN", "forged-1");
  report->noteDropped("forged-1", Reason::provedNoPhone);
  report->noteUnlogged("PAIRING REJECTED_UNKNOWN_TOKEN", "forged-2");
  report->noteUnlogged("PAIRING REJECTED_TIMESTAMP_SKEW", "forged-1");
  advance(60);
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].first,
            "Dropped 1 refusal without an answer and answered 3 refusals without a line of their "
            "own (PAIRING REJECTED_UNKNOWN_TOKEN 2, PAIRING REJECTED_TIMESTAMP_SKEW 1) in 60 s: 1 "
            "proved no paired phone; they claimed 2 distinct sender ids (an id a message claims is "
            "not proof of who sent it), the most claimed: \"forged-1\" (3), \"forged-2\" (1).");

  for (std::size_t kind = 0; kind < DroppedRefusalReport::kMaxKindsNamed + 3; ++kind) {
    report->noteUnlogged("KIND_" + std::to_string(kind), "forged");
  }
  const auto tally = report->tally();
  EXPECT_EQ(tally.dropped, 0u);
  EXPECT_EQ(tally.unlogged, DroppedRefusalReport::kMaxKindsNamed + 3);
  ASSERT_EQ(tally.unloggedKinds.size(), DroppedRefusalReport::kMaxKindsNamed + 1);
  EXPECT_EQ(tally.unloggedKinds.back(),
            std::make_pair(std::string("other kinds"), std::uint64_t{3}));
  advance(60);
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_TRUE(
      audited[1].first.starts_with("Answered 11 refusals without a line of their own (KIND_0 1, "))
      << audited[1].first;
}

// Replays of a paired phone's envelopes and forgeries in its id are told apart from made-up
// ids: the line says why each was dropped, that the id is only claimed, and that the phone's
// name was set apart so that only its own messages waited.
TEST_F(DroppedRefusalReportTest, TheLineSaysWhyEachWasDroppedAndWhichPhoneWasSetApart) {
  report->notePhoneSetApart("PHONE-A");
  for (int i = 0; i < 5; ++i) report->noteDropped("PHONE-A", Reason::replayed);
  report->noteDropped("PHONE-A", Reason::notSignedByNamedPhone);
  report->noteDropped("forged-1", Reason::provedNoPhone);
  report->noteDropped("", Reason::linkBusy);
  advance(60);
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].first,
            "Dropped 8 refusals without an answer in 60 s: 1 proved no paired phone, 5 were "
            "copies of envelopes already received, replayed by someone who saw them, 1 named a "
            "paired phone but did not carry its signature, 1 came while too many replies waited "
            "for the relay link; they claimed 3 distinct sender ids (an id a message claims is "
            "not proof of who sent it), the most claimed: \"PHONE-A\" (6), \"forged-1\" (1), "
            "none (1). Envelopes failed their checks in the name of the paired phone "
            "\"PHONE-A\": messages in that name were handled apart meanwhile, so only they "
            "waited, not the other phones'.");

  // A phone set apart with nothing dropped makes no line.
  report->notePhoneSetApart("PHONE-A");
  advance(60);
  EXPECT_EQ(audited.size(), 1u);
}

// Random ids in their hundreds of thousands keep the report small: past the ids counted one by
// one their number is estimated, and every id is quoted short and as text.
TEST_F(DroppedRefusalReportTest, ManyDistinctIdsAreEstimatedAndIdsAreQuotedShort) {
  constexpr int kIds = 200'000;
  for (int i = 0; i < kIds; ++i) {
    report->noteDropped("forged-" + std::to_string(i), Reason::provedNoPhone);
  }
  auto tally = report->tally();
  EXPECT_TRUE(tally.estimated);
  EXPECT_NEAR(static_cast<double>(tally.distinctIds), kIds, kIds * 0.1);
  EXPECT_EQ(tally.mostClaimed.size(), DroppedRefusalReport::kIdsNamed);
  report->flush();

  report->noteDropped("evil\n\x1b[2J" + std::string(500, 'x'), Reason::provedNoPhone);
  tally = report->tally();
  EXPECT_FALSE(tally.estimated);
  ASSERT_EQ(tally.mostClaimed.size(), 1u);
  EXPECT_LT(tally.mostClaimed[0].first.size(), 80u);
  const std::string summary = DroppedRefusalReport::summaryOf(tally);
  EXPECT_EQ(summary.find('\n'), std::string::npos);
  EXPECT_EQ(summary.find('\x1b'), std::string::npos);
  EXPECT_NE(summary.find("\"evil\\n\\u001b[2Jxxx"), std::string::npos) << summary;
}

}  // namespace
}  // namespace quillane
