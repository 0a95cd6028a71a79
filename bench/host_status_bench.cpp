// The status request as the daemon answers it in-process (envelope opening, every probe of the
// status collector with a local model server that refuses at once, the snapshot's sealing),
// beside the pieces it is made of in the same run: the one child process it must start (tmux
// list-sessions on the isolated server, which holds one session here), the refused model-list
// request, and the owner's project list of 30 entries.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/host/host_status_collector.h"
#include "core/host/local_model_server_client.h"
#include "core/host/project_shortcut_store.h"
#include "core/time/time_source.h"
#include "shared/json/json_coding.h"
#include "test_support/coordinator_harness.h"
#include "test_support/daemon_security_core.h"
#include "test_support/fake_model_server.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/refusing_port.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

// A daemon whose status collector is the real one, its tmux server with one session, and one
// phone with a session.
class HostStatusRig {
 public:
  HostStatusRig() {
    tmux_.run("new-session -d -s bench");
    Json projects = Json::array();
    for (int i = 0; i < 30; ++i) {
      projects.push_back({{"directoryPath", "/srv/projects/p" + std::to_string(i)},
                          {"title", "Project " + std::to_string(i)},
                          {"recommendedAgentId", "ql-code"}});
    }
    std::ofstream(projectsFile()) << projects.dump();
    collector = std::make_shared<HostStatusCollector>(
        ProjectShortcutStore(projectsFile()),
        HostStatusCollector::Dependencies{.modelServer = std::make_shared<LocalModelServerClient>(
                                              refusingModelServer_.url("http"))});
    auto services = harness_.securityCore(DeviceKeyPairMaterial(
        "host-bench", "Bench Mac", PeerRole::macCompanion, Ed25519PrivateKey::generate(),
        X25519PrivateKey::generate(), Date::now()));
    // Limits far above what a run reaches: the benchmark measures the request, not refusals.
    services.frameRateLimiter = std::make_shared<SlidingWindowRateLimiter>(1'000'000, 60);
    services.streamRateLimiter = std::make_shared<SlidingWindowRateLimiter>(1'000'000, 60);
    services.statusCollector = collector;
    services.timeSource = TimeSource::system();
    coordinator = coordinatorOver(std::move(services));
    phone_.registerWith(*harness_.deviceRegistry);
    const Date now = Date::now();
    phone_.acceptSession(coordinator->handleSessionHandshake(phone_.makeHello(now), 900, now),
                         coordinator->hostIdentity().publicIdentity());
  }

  std::filesystem::path projectsFile() const { return harness_.folder.path() / "projects.json"; }

  // One status request from the phone; the number of tmux sessions the report lists.
  std::size_t requestStatus() {
    const Date now = Date::now();
    const auto replies = coordinator->handleEncryptedEnvelope(
        phone_.seal({.type = ApplicationPayloadType::macStatusRequest}, "ql-chan-bench", now), true,
        false, now);
    if (replies.size() != 1) throw std::runtime_error("no status reply");
    return phone_.open(replies.front(), now).macStatus->tmuxSessions.size();
  }

  std::shared_ptr<HostStatusCollector> collector;
  std::shared_ptr<MacCompanionCoordinator> coordinator;

 private:
  RefusingPort refusingModelServer_;
  IsolatedTmuxServer tmux_;
  CoordinatorHarness harness_;
  TestPhone phone_;
};

HostStatusRig& rig() {
  static HostStatusRig instance;
  return instance;
}

void BM_StatusRequestInProcess(benchmark::State& state) {
  auto& host = rig();
  std::size_t sessions = 0;
  for (auto _ : state) sessions = host.requestStatus();
  state.counters["tmuxSessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_StatusRequestInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusTmuxListSessionsChild(benchmark::State& state) {
  auto& host = rig();
  for (auto _ : state) benchmark::DoNotOptimize(host.collector->queryActiveTmuxSessions());
}
BENCHMARK(BM_StatusTmuxListSessionsChild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusModelListRefused(benchmark::State& state) {
  auto& host = rig();
  const auto roles = HostStatusCollector::openCodeAgentTable().roleByModel;
  for (auto _ : state) benchmark::DoNotOptimize(host.collector->queryLocalOllamaModels(roles));
}
BENCHMARK(BM_StatusModelListRefused)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatusProjectListOfThirty(benchmark::State& state) {
  auto& host = rig();
  for (auto _ : state) benchmark::DoNotOptimize(host.collector->loadProjectShortcuts());
}
BENCHMARK(BM_StatusProjectListOfThirty)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quillane
