// The built daemon on the test relay serving a paired phone while someone on the channel floods
// it with forged envelopes: each claims a sender id and a session id no one paired or opened
// (a new random pair every time), every other one as a request (with a request id) and the rest
// as live-stream data. The forging thread hands them to the relay as fast as the relay takes
// them: the relay's own queue towards the daemon is kept short, so what waits, waits in the
// daemon or in the sockets between the two (which fill whenever the daemon reads more slowly
// than the test forges, as a real relay's would).
//
// Meanwhile the phone sends a PING every 50 ms (once the last was answered) and times its PONG,
// and opens a new session halfway through. Figures, over 10 s after 2 s of flooding: the PING's
// round trip (p50, p95, max), how many were answered, refused (the busy answer, say) or never
// answered, the new hello's round trip and whether it was taken, the forged envelopes handed to
// the relay a second, the daemon's processor time as a percentage of one core, and its resident
// memory before the flood and at its end. Arg 0 runs the same without the flood.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// What the relay may hold for the daemon before the forging thread waits.
constexpr std::size_t kRelayQueueMessages = 64;
// Forged messages handed to the relay in one turn of its thread.
constexpr std::size_t kForgedPerTurn = 16;

// Forged envelope packets: a real envelope of the phone with its sender, session and request
// ids replaced.
class Forgery {
 public:
  Forgery(TestPhone& phone, const std::string& channel) {
    EncryptedSessionEnvelope envelope =
        phone.seal({.type = ApplicationPayloadType::ping}, channel, Date::now());
    envelope.senderDeviceId = kSender;
    envelope.sessionId = kSession;
    const std::string text = encodeJsonText(
        RelayWirePacket{
            .kind = "envelope", .requestId = std::string(kRequest), .envelope = envelope},
        DateForm::wireMillis);
    // The text is cut at the three marks, in the order they stand.
    std::vector<std::pair<std::size_t, std::string_view>> marks{{text.find(kSender), kSender},
                                                                {text.find(kSession), kSession},
                                                                {text.find(kRequest), kRequest}};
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
      if (order_[i] == kSender) text += "forged-" + id;
      if (order_[i] == kSession) text += "sess-" + id;
      if (order_[i] == kRequest && asRequest) text += "f-" + id.substr(0, 8);
      text += pieces_[i + 1];
    }
    return text;
  }

 private:
  static constexpr std::string_view kSender = "SENDER-MARK-SENDER-MARK";
  static constexpr std::string_view kSession = "SESSION-MARK-SESSION-MARK";
  static constexpr std::string_view kRequest = "REQUEST-MARK-REQUEST-MARK";
  std::vector<std::string> pieces_;
  std::vector<std::string_view> order_;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_PhoneServedDuringForgedFlood(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  RelayServedDaemon served;
  TestPhone phone("PHONE-FLOODED", "Flooded Phone");
  if (!served.serve() || !served.pairAndOpenSession(phone)) {
    state.SkipWithError("the daemon did not start serving");
    return;
  }
  for (auto _ : state) {
    const long idleKilobytes = served.residentKilobytes();
    std::atomic<bool> forging{flood};
    std::atomic<std::uint64_t> forged{0};
    std::thread forger([&] {
      Forgery forgery(phone, served.channel);
      std::uint64_t count = 0;
      while (forging) {
        if (served.relay.waitingForMac(served.channel) >= kRelayQueueMessages) {
          std::this_thread::yield();
          continue;
        }
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kForgedPerTurn; ++i) texts.push_back(forgery.next(++count % 2));
        if (!served.relay.sendAllToMac(served.channel, std::move(texts))) break;
        forged += kForgedPerTurn;
      }
    });

    std::vector<double> roundTrips;
    std::size_t refused = 0;
    std::size_t unanswered = 0;
    auto pingUntil = [&](Clock::time_point until) {
      while (Clock::now() < until) {
        const auto sent = Clock::now();
        const auto answer =
            served.exchange({.kind = "envelope",
                             .envelope = phone.seal({.type = ApplicationPayloadType::ping},
                                                    served.channel, Date::now())});
        if (answer && answer->envelopes && answer->envelopes->size() == 1 &&
            phone.open(answer->envelopes->front(), Date::now()).type ==
                ApplicationPayloadType::pong) {
          roundTrips.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
        } else if (answer && answer->errorMessage) {
          ++refused;
        } else {
          ++unanswered;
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

    state.counters["ping_p50_ms"] = 1000 * percentile(roundTrips, 0.5);
    state.counters["ping_p95_ms"] = 1000 * percentile(roundTrips, 0.95);
    state.counters["ping_max_ms"] = 1000 * percentile(roundTrips, 1.0);
    state.counters["pings_answered"] = static_cast<double>(roundTrips.size());
    state.counters["pings_refused"] = static_cast<double>(refused);
    state.counters["pings_unanswered"] = static_cast<double>(unanswered);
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
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
