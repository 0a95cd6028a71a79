// The built daemon on the test relay serving a paired phone while someone on the channel floods
// it. Four rows:
//
// - flood 0: no flood;
// - flood 1: forged envelopes, each claiming a sender id and a session id no one paired or
//   opened (a new random pair every time);
// - flood 2: replays of a second paired phone's envelopes, as someone on the channel who
//   recorded them sends them again: 40 of its PINGs sent as requests and 40 sent as live-stream
//   data (no request id; opened like a terminal's keystrokes, and refused by the same check);
// - flood 3: forgeries in the second phone's id and session, each with a fresh sequence number
//   and a signature that is not the phone's, so that each costs the full check.
//
// Every other forged or replayed message is a request (with a request id), the rest live-stream
// data. The forging thread hands them to the relay as fast as the relay takes them: the relay's
// own queue towards the daemon is kept short, so what waits, waits in the daemon or in the
// sockets between the two (which fill whenever the daemon reads more slowly than the test forges,
// as a real relay's would).
//
// Meanwhile the phone sends a PING every 50 ms (once the last was answered) and times its PONG,
// and opens a new session halfway through. Figures, over 10 s after 2 s of flooding: the PING's
// round trip (p50, p95, max), how many were answered, refused (the busy answer, say) or never
// answered, the new hello's round trip and whether it was taken, the messages handed to the
// relay a second, the daemon's processor time as a percentage of one core, and its resident
// memory before the flood and at its end. In rows 2 and 3 the second phone (the one replayed or
// forged) sends a PING every kNamedEveryTurns turns too, answered or not within 1 s: its own
// figures ("named_...") show what the flood in its name costs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/text/uuid.h"
#include "test_support/relay_served_daemon.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The second phone pings in one turn of this many, so that its lost PINGs (each waited for
// a second) leave the first phone enough turns.
constexpr std::size_t kNamedEveryTurns = 4;
// What the relay may hold for the daemon before the forging thread waits.
constexpr std::size_t kRelayQueueMessages = 64;
// Forged messages handed to the relay in one turn of its thread.
constexpr std::size_t kForgedPerTurn = 16;

// Forged envelope packets: a real envelope of the phone with its sender, session, sequence and
// request ids replaced.
class Forgery {
 public:
  // Forgeries in made-up ids and sessions; with `inNameOf`, in that phone's id and session.
  Forgery(TestPhone& phone, const std::string& channel, TestPhone* inNameOf = nullptr) {
    if (inNameOf) {
      sender_ = inNameOf->deviceId();
      session_ = inNameOf->session()->sessionId();
    }
    EncryptedSessionEnvelope envelope =
        phone.seal({.type = ApplicationPayloadType::ping}, channel, Date::now());
    envelope.senderDeviceId = kSender;
    envelope.sessionId = kSession;
    envelope.sequenceNumber = kSequence;
    const std::string text = encodeJsonText(
        RelayWirePacket{
            .kind = "envelope", .requestId = std::string(kRequest), .envelope = envelope},
        DateForm::wireMillis);
    // The text is cut at the marks, in the order they stand.
    std::vector<std::pair<std::size_t, std::string_view>> marks{
        {text.find(kSender), kSender},
        {text.find(kSession), kSession},
        {text.find(kRequest), kRequest},
        {text.find(kSequenceText), kSequenceText}};
    std::sort(marks.begin(), marks.end());
    std::size_t from = 0;
    for (const auto& [at, mark] : marks) {
      pieces_.push_back(text.substr(from, at - from));
      order_.push_back(mark);
      from = at + mark.size();
    }
    pieces_.push_back(text.substr(from));
  }

  // The next forged packet; a request when `asRequest`, else live-stream data (an empty
  // request id).
  std::string next(bool asRequest) {
    const std::string id = Uuid::random().lowerText();
    std::string text = pieces_[0];
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (order_[i] == kSender) text += sender_.empty() ? "forged-" + id : sender_;
      if (order_[i] == kSession) text += session_.empty() ? "sess-" + id : session_;
      if (order_[i] == kRequest && asRequest) text += "f-" + id.substr(0, 8);
      // Always ahead of the phone's own numbers, so that the window never refuses it first.
      if (order_[i] == kSequenceText) text += std::to_string(kFirstForgedSequence + ++sequence_);
      text += pieces_[i + 1];
    }
    return text;
  }

 private:
  static constexpr std::string_view kSender = "SENDER-MARK-SENDER-MARK";
  static constexpr std::string_view kSession = "SESSION-MARK-SESSION-MARK";
  static constexpr std::string_view kRequest = "REQUEST-MARK-REQUEST-MARK";
  static constexpr std::uint64_t kSequence = 987'654'321'987'654'321;
  static constexpr std::string_view kSequenceText = "987654321987654321";
  static constexpr std::uint64_t kFirstForgedSequence = 1'000'000'000;
  std::string sender_;
  std::string session_;
  std::uint64_t sequence_ = 0;
  std::vector<std::string> pieces_;
  std::vector<std::string_view> order_;
};

// Sends a packet (with a request id of its own unless it has one) and waits at most `timeout`
// for the answer with its request id; the others (refusals of replayed requests, pushes) are
// passed by.
std::optional<RelayWirePacket> exchangeWithin(RelayServedDaemon& served, RelayWirePacket packet,
                                              std::chrono::milliseconds timeout) {
  static std::atomic<int> requests{0};
  if (!packet.requestId) packet.requestId = "named-" + std::to_string(++requests);
  if (!served.relay.sendToMac(served.channel, encodeJsonText(packet, DateForm::wireMillis))) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = served.relay.nextFromMac(served.channel, left);
    if (!text) return std::nullopt;
    auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    if (answer.requestId == packet.requestId) return answer;
  }
}

// A phone's envelopes as someone on the channel recorded them: sent once for real (each opened
// by the daemon), then handed out again in turn.
class Recording {
 public:
  Recording(RelayServedDaemon& served, TestPhone& phone) {
    for (int i = 0; i < kEach; ++i) {
      RelayWirePacket request{.kind = "envelope",
                              .requestId = "recorded-" + std::to_string(i),
                              .envelope = phone.seal({.type = ApplicationPayloadType::ping},
                                                     served.channel, Date::now())};
      auto answer = exchangeWithin(served, request, std::chrono::seconds(30));
      if (!answer || !answer->envelopes) return;
      texts_.push_back(encodeJsonText(request, DateForm::wireMillis));
      RelayWirePacket data{.kind = "envelope",
                           .envelope = phone.seal({.type = ApplicationPayloadType::ping},
                                                  served.channel, Date::now())};
      const std::string text = encodeJsonText(data, DateForm::wireMillis);
      if (!served.relay.sendToMac(served.channel, text)) return;
      texts_.push_back(text);
    }
  }
  bool complete() const { return texts_.size() == 2 * kEach; }
  const std::string& next() { return texts_[next_++ % texts_.size()]; }

 private:
  static constexpr int kEach = 40;
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

enum Flood { kNone = 0, kMadeUpIds = 1, kReplays = 2, kInPhoneName = 3 };

// Round-trip figures of one phone's PINGs.
struct Pings {
  std::vector<double> roundTrips;
  std::size_t refused = 0;
  std::size_t unanswered = 0;

  void count(TestPhone& phone, const std::optional<RelayWirePacket>& answer, double seconds) {
    if (answer && answer->envelopes && answer->envelopes->size() == 1 &&
        phone.open(answer->envelopes->front(), Date::now()).type == ApplicationPayloadType::pong) {
      roundTrips.push_back(seconds);
    } else if (answer && answer->errorMessage) {
      ++refused;
    } else {
      ++unanswered;
    }
  }
};

void BM_PhoneServedDuringForgedFlood(benchmark::State& state) {
  const auto flood = static_cast<Flood>(state.range(0));
  const bool inNamedPhone = flood == kReplays || flood == kInPhoneName;
  RelayServedDaemon served;
  TestPhone phone("PHONE-FLOODED", "Flooded Phone");
  TestPhone named("PHONE-NAMED", "Replayed Phone");
  if (!served.serve() || !served.pairAndOpenSession(phone) ||
      (inNamedPhone && !served.pairAndOpenSession(named))) {
    state.SkipWithError("the daemon did not start serving");
    return;
  }
  std::optional<Recording> recording;
  if (flood == kReplays) {
    recording.emplace(served, named);
    if (!recording->complete()) {
      state.SkipWithError("the replayed phone's envelopes were not taken");
      return;
    }
  }
  for (auto _ : state) {
    const long idleKilobytes = served.residentKilobytes();
    std::atomic<bool> forging{flood != kNone};
    std::atomic<std::uint64_t> forged{0};
    std::thread forger([&] {
      Forgery forgery(phone, served.channel, flood == kInPhoneName ? &named : nullptr);
      std::uint64_t count = 0;
      while (forging) {
        if (served.relay.waitingForMac(served.channel) >= kRelayQueueMessages) {
          std::this_thread::yield();
          continue;
        }
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kForgedPerTurn; ++i) {
          texts.push_back(recording ? recording->next() : forgery.next(++count % 2));
        }
        if (!served.relay.sendAllToMac(served.channel, std::move(texts))) break;
        forged += kForgedPerTurn;
      }
    });

    Pings pings;
    Pings namedPings;
    std::size_t turns = 0;
    auto pingUntil = [&](Clock::time_point until) {
      while (Clock::now() < until) {
        const auto sent = Clock::now();
        const auto answer =
            served.exchange({.kind = "envelope",
                             .envelope = phone.seal({.type = ApplicationPayloadType::ping},
                                                    served.channel, Date::now())});
        pings.count(phone, answer, std::chrono::duration<double>(Clock::now() - sent).count());
        if (inNamedPhone && ++turns % kNamedEveryTurns == 0) {
          const auto namedSent = Clock::now();
          const auto namedAnswer =
              exchangeWithin(served,
                             {.kind = "envelope",
                              .envelope = named.seal({.type = ApplicationPayloadType::ping},
                                                     served.channel, Date::now())},
                             1s);
          namedPings.count(named, namedAnswer,
                           std::chrono::duration<double>(Clock::now() - namedSent).count());
        }
        std::this_thread::sleep_until(sent + 50ms);
      }
    };
    std::this_thread::sleep_for(2s);
    const double cpuBefore = cpuSecondsOfProcess(served.daemon->pid());
    const std::uint64_t forgedBefore = forged;
    const auto start = Clock::now();
    pingUntil(start + 5s);
    const auto helloSent = Clock::now();
    const auto accepted = served.exchange(
        {.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
    const double helloSeconds = std::chrono::duration<double>(Clock::now() - helloSent).count();
    const bool helloTaken = accepted && accepted->handshakeAccept;
    if (helloTaken) {
      const PeerPublicIdentity host = phone.session()->remoteIdentity();
      phone.acceptSession(*accepted->handshakeAccept, host);
    }
    pingUntil(start + 10s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSecondsOfProcess(served.daemon->pid()) - cpuBefore;
    const std::uint64_t forgedDuring = forged - forgedBefore;
    const long floodedKilobytes = served.residentKilobytes();
    forging = false;
    forger.join();

    state.counters["ping_p50_ms"] = 1000 * percentile(pings.roundTrips, 0.5);
    state.counters["ping_p95_ms"] = 1000 * percentile(pings.roundTrips, 0.95);
    state.counters["ping_max_ms"] = 1000 * percentile(pings.roundTrips, 1.0);
    state.counters["pings_answered"] = static_cast<double>(pings.roundTrips.size());
    state.counters["pings_refused"] = static_cast<double>(pings.refused);
    state.counters["pings_unanswered"] = static_cast<double>(pings.unanswered);
    if (inNamedPhone) {
      state.counters["named_ping_p50_ms"] = 1000 * percentile(namedPings.roundTrips, 0.5);
      state.counters["named_ping_max_ms"] = 1000 * percentile(namedPings.roundTrips, 1.0);
      state.counters["named_pings_answered"] = static_cast<double>(namedPings.roundTrips.size());
      state.counters["named_pings_lost"] =
          static_cast<double>(namedPings.refused + namedPings.unanswered);
    }
    state.counters["hello_ms"] = 1000 * helloSeconds;
    state.counters["hello_taken"] = helloTaken ? 1 : 0;
    state.counters["forged_per_second"] = static_cast<double>(forgedDuring) / seconds;
    state.counters["cpu_percent"] = 100 * cpu / seconds;
    state.counters["idle_mb"] = static_cast<double>(idleKilobytes) / 1024;
    state.counters["flooded_mb"] = static_cast<double>(floodedKilobytes) / 1024;
    state.counters["load_average"] = loadAverage();
  }
}
BENCHMARK(BM_PhoneServedDuringForgedFlood)
    ->ArgName("flood")
    ->Arg(kNone)
    ->Arg(kMadeUpIds)
    ->Arg(kReplays)
    ->Arg(kInPhoneName)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
