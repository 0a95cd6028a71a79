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
  constexpr std::size_t kBytes = 64 * 1024;
  constexpr std::size_t kFit = InboundTriage::kMaxWaitingApartBytes / kBytes;
  std::vector<std::size_t> handled;
  std::vector<InboundTriage::SetApart> outcomes;
  for (std::size_t i = 0; i < kFit + 3; ++i) {
    outcomes.push_back(
        triage.setApart(kBytes, "forged-" + std::to_string(i), [&, i] { handled.push_back(i); }));
  }
  EXPECT_EQ(outcomes.front(), InboundTriage::SetApart::startDrain);
  for (std::size_t i = 1; i < kFit; ++i) EXPECT_EQ(outcomes[i], InboundTriage::SetApart::queued);
  for (std::size_t i = kFit; i < kFit + 3; ++i) {
    EXPECT_EQ(outcomes[i], InboundTriage::SetApart::dropped);
  }
  EXPECT_EQ(triage.droppedCount(), 3u);
  EXPECT_EQ(report->tally().dropped, 3u);
  EXPECT_EQ(triage.waitingApartBytes(), kFit * kBytes);

  EXPECT_TRUE(triage.drainApart(2));
  EXPECT_EQ(handled, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(triage.waitingApartBytes(), (kFit - 2) * kBytes);
  // Room again: queued behind the rest, the drain still under way.
  EXPECT_EQ(triage.setApart(kBytes, "late", [&] { handled.push_back(99); }),
            InboundTriage::SetApart::queued);
  EXPECT_FALSE(triage.drainApart(kFit + 10));
  EXPECT_EQ(handled.size(), kFit + 1);
  EXPECT_EQ(handled.back(), 99u);
  EXPECT_EQ(triage.waitingApartBytes(), 0u);
  // The drain has ended: the next message starts one.
  EXPECT_EQ(triage.setApart(1, "next", [] {}), InboundTriage::SetApart::startDrain);
}

}  // namespace
}  // namespace quillane
