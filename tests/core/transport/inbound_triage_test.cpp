#include "core/transport/inbound_triage.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/security/dropped_refusal_report.h"
#include "shared/json/json_coding.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using Lane = InboundTriage::Lane;

InboundTriage::PairedPhones paired() {
  return [] { return std::set<std::string>{"PHONE-A"}; };
}

// A message triaged as one in a name no paired phone holds.
InboundTriage::Triaged forged(const std::string& id) {
  return {.lane = InboundTriage::Lane::apart, .claimedId = id};
}

std::string envelopePacket(const std::string& sender, const std::string& padding = "") {
  return dumpCompact(Json{{"kind", "envelope"},
                          {"requestId", "r1"},
                          {"envelope", {{"sessionId", "sess-1"}, {"senderDeviceId", sender}}},
                          {"padding", padding}});
}

TEST(InboundTriageTest, ASmallMessageWaitsWithThePhonesOnlyWhenItNamesAPairedPhone) {
  struct Case {
    const char* name;
    std::string message;
    Lane lane;
    std::string claimedId;
  };
  const std::vector<Case> cases = {
      {"a paired phone's envelope", envelopePacket("PHONE-A"), Lane::phones, "PHONE-A"},
      {"an envelope in a new name", envelopePacket("forged-1"), Lane::apart, "forged-1"},
      {"a paired phone's hello",
       dumpCompact(
           Json{{"kind", "handshake_hello"}, {"handshakeHello", {{"clientDeviceId", "PHONE-A"}}}}),
       Lane::phones, "PHONE-A"},
      {"a new phone's pairing request",
       dumpCompact(Json{{"kind", "pairing_request"},
                        {"pairingRequest", {{"clientIdentity", {{"deviceId", "PHONE-NEW"}}}}}}),
       Lane::apart, "PHONE-NEW"},
      {"a paired phone's bare envelope", dumpCompact(Json{{"senderDeviceId", "PHONE-A"}}),
       Lane::phones, "PHONE-A"},
      {"a relay control frame", dumpCompact(Json{{"type", "relay_meta"}}), Lane::apart, ""},
      {"no JSON at all", "{\"senderDeviceId\":", Lane::apart, ""},
      {"a large message, not scanned",
       envelopePacket("forged-2", std::string(InboundTriage::kMaxScannedBytes, 'p')), Lane::phones,
       ""},
  };
  InboundTriage triage(paired(), std::make_shared<ManualTimeSource>(), nullptr);
  for (const auto& c : cases) {
    const auto triaged = triage.triage(c.message);
    EXPECT_EQ(triaged.lane, c.lane) << c.name;
    EXPECT_EQ(triaged.claimedId, c.claimedId) << c.name;
  }
}

// The list of paired phones is asked for at most every few milliseconds, so that a flood does
// not queue for the registry; while it cannot be had, every message goes with the phones'.
TEST(InboundTriageTest, ThePairedPhonesAreAskedForAtMostEveryFewMilliseconds) {
  auto time = std::make_shared<ManualTimeSource>();
  std::set<std::string> phones = {"PHONE-A"};
  bool readable = true;
  int asked = 0;
  InboundTriage triage(
      [&] {
        ++asked;
        if (!readable) throw std::runtime_error("damaged");
        return phones;
      },
      time, nullptr);
  const auto laneOf = [&](const std::string& id) { return triage.triage(envelopePacket(id)).lane; };

  EXPECT_EQ(laneOf("PHONE-A"), Lane::phones);
  phones = {"PHONE-B"};
  for (int i = 0; i < 100; ++i) EXPECT_EQ(laneOf("forged-" + std::to_string(i)), Lane::apart);
  EXPECT_EQ(laneOf("PHONE-A"), Lane::phones);
  EXPECT_EQ(asked, 1);

  time->advance(InboundTriage::kPairedPhonesSeconds);
  EXPECT_EQ(laneOf("PHONE-A"), Lane::apart);
  EXPECT_EQ(laneOf("PHONE-B"), Lane::phones);
  EXPECT_EQ(asked, 2);

  // A phone that has just proved itself (paired, say) goes with the phones' at once, though the
  // list was asked for before it paired: its messages never take both lanes.
  phones = {"PHONE-B", "PHONE-C"};
  EXPECT_EQ(laneOf("PHONE-C"), Lane::apart);
  triage.notePhoneProven("PHONE-C");
  EXPECT_EQ(laneOf("PHONE-C"), Lane::phones);
  EXPECT_EQ(asked, 2);

  readable = false;
  time->advance(InboundTriage::kPairedPhonesSeconds);
  EXPECT_EQ(laneOf("forged-1"), Lane::phones);
  EXPECT_EQ(laneOf(""), Lane::apart);
}

// What is set apart runs in order, one drain at a time; it holds at most its bound, past which
// messages are dropped and noted; room comes back as each one has been handled.
TEST(InboundTriageTest, WhatIsSetApartIsBoundedAndRunsInOrderOneDrainAtATime) {
  auto time = std::make_shared<ManualTimeSource>();
  boost::asio::io_context io;
  auto report = std::make_shared<DroppedRefusalReport>(time, io.get_executor(),
                                                       DroppedRefusalReport::Sinks{});
  InboundTriage triage(paired(), time, report);
  constexpr std::size_t kBytes = 64 * 1024 - InboundTriage::kHeldBytesPerMessage;
  constexpr std::size_t kHeld = kBytes + InboundTriage::kHeldBytesPerMessage;
  constexpr std::size_t kFit = InboundTriage::kMaxWaitingApartBytes / kHeld;
  std::vector<std::size_t> handled;
  std::vector<InboundTriage::SetApart> outcomes;
  for (std::size_t i = 0; i < kFit + 3; ++i) {
    outcomes.push_back(triage.setApart(forged("forged-" + std::to_string(i)), kBytes,
                                       [&, i] { handled.push_back(i); }));
  }
  EXPECT_EQ(outcomes.front(), InboundTriage::SetApart::startDrain);
  for (std::size_t i = 1; i < kFit; ++i) EXPECT_EQ(outcomes[i], InboundTriage::SetApart::queued);
  for (std::size_t i = kFit; i < kFit + 3; ++i) {
    EXPECT_EQ(outcomes[i], InboundTriage::SetApart::dropped);
  }
  EXPECT_EQ(triage.droppedCount(), 3u);
  EXPECT_EQ(report->tally().dropped, 3u);
  EXPECT_EQ(triage.waitingApartBytes(), kFit * kHeld);

  EXPECT_TRUE(triage.drainApart(2));
  EXPECT_EQ(handled, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(triage.waitingApartBytes(), (kFit - 2) * kHeld);
  // Room again: queued behind the rest, the drain still under way.
  EXPECT_EQ(triage.setApart(forged("late"), kBytes, [&] { handled.push_back(99); }),
            InboundTriage::SetApart::queued);
  EXPECT_FALSE(triage.drainApart(kFit + 10));
  EXPECT_EQ(handled.size(), kFit + 1);
  EXPECT_EQ(handled.back(), 99u);
  EXPECT_EQ(triage.waitingApartBytes(), 0u);
  // The drain has ended: the next message starts one.
  EXPECT_EQ(triage.setApart(forged("next"), 1, [] {}), InboundTriage::SetApart::startDrain);
}

// What a message set apart holds is counted with what keeping it costs: empty messages in
// their millions are not set apart for nothing.
TEST(InboundTriageTest, EmptyMessagesSetApartCountWhatKeepingThemCosts) {
  InboundTriage triage(paired(), std::make_shared<ManualTimeSource>(), nullptr);
  std::size_t queued = 0;
  for (int i = 0; i < 100'000; ++i) {
    if (triage.setApart(forged(""), 0, [] {}) != InboundTriage::SetApart::dropped) ++queued;
  }
  EXPECT_EQ(queued, InboundTriage::kMaxWaitingApartBytes / InboundTriage::kHeldBytesPerMessage);
  EXPECT_EQ(triage.droppedCount(), 100'000 - queued);
  EXPECT_LE(triage.waitingApartBytes(), InboundTriage::kMaxWaitingApartBytes);
}

// A new phone's pairing request is not crowded out by a flood in made-up names: it waits in a
// line of its own, and the drain takes it first.
TEST(InboundTriageTest, APairingRequestIsTakenAheadOfAFloodThatFillsItsBound) {
  InboundTriage triage(paired(), std::make_shared<ManualTimeSource>(), nullptr);
  const auto request = triage.triage(
      dumpCompact(Json{{"kind", "pairing_request"},
                       {"pairingRequest", {{"clientIdentity", {{"deviceId", "PHONE-NEW"}}}}}}));
  ASSERT_EQ(request.lane, Lane::apart);
  std::vector<std::string> handled;
  const std::string flood = envelopePacket("forged");
  while (triage.setApart(triage.triage(flood), flood.size(), [&] {
    handled.push_back("forged");
  }) != InboundTriage::SetApart::dropped) {
  }
  EXPECT_EQ(triage.setApart(request, 2048, [&] { handled.push_back("pairing"); }),
            InboundTriage::SetApart::queued);
  triage.drainApart(1);
  EXPECT_EQ(handled, std::vector<std::string>{"pairing"});
}

// Envelopes failing their checks in a paired phone's name set that name apart: its messages
// wait in a line of their own (released once the phone's earlier stream data has been taken)
// while another phone's go on with the phones'; the name comes back once its line is empty
// and the time is over. Names no paired phone holds never get a line.
TEST(InboundTriageTest, APairedPhonesNameIsSetApartWhileEnvelopesInItFailTheirChecks) {
  auto time = std::make_shared<ManualTimeSource>();
  boost::asio::io_context io;
  auto report = std::make_shared<DroppedRefusalReport>(time, io.get_executor(),
                                                       DroppedRefusalReport::Sinks{});
  InboundTriage triage([] { return std::set<std::string>{"PHONE-A", "PHONE-B"}; }, time, report);
  const std::string fromA = envelopePacket("PHONE-A");
  const std::string fromB = envelopePacket("PHONE-B");
  ASSERT_EQ(triage.triage(fromA).lane, Lane::phones);

  triage.notePhoneFailed("PHONE-A");
  triage.notePhoneFailed("forged-1");
  EXPECT_EQ(triage.triage(envelopePacket("forged-1")).line, InboundTriage::Line::others);
  EXPECT_EQ(triage.triage(fromB).lane, Lane::phones);
  const auto first = triage.triage(fromA);
  EXPECT_EQ(first.lane, Lane::apart);
  EXPECT_EQ(first.line, InboundTriage::Line::phoneName);
  EXPECT_TRUE(first.opensLine);
  EXPECT_EQ(report->tally().phonesSetApart, std::vector<std::string>{"PHONE-A"});

  std::vector<int> handled;
  EXPECT_EQ(triage.setApart(first, fromA.size(), [&] { handled.push_back(1); }),
            InboundTriage::SetApart::queued);
  const auto second = triage.triage(fromA);
  EXPECT_FALSE(second.opensLine);
  EXPECT_EQ(triage.setApart(second, fromA.size(), [&] { handled.push_back(2); }),
            InboundTriage::SetApart::queued);
  // Held until released.
  EXPECT_FALSE(triage.drainApart(10));
  EXPECT_TRUE(handled.empty());
  ASSERT_TRUE(triage.releaseLine("PHONE-A"));
  EXPECT_FALSE(triage.drainApart(10));
  EXPECT_EQ(handled, (std::vector<int>{1, 2}));

  // Within the time the name stays apart; once it is over and the line is empty, it is back.
  time->advance(InboundTriage::kSetApartSeconds - 0.5);
  EXPECT_EQ(triage.triage(fromA).lane, Lane::apart);
  time->advance(0.5);
  EXPECT_EQ(triage.triage(fromA).lane, Lane::phones);
}

}  // namespace
}  // namespace quillane
