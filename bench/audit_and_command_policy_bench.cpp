#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/security/sanitized_audit_logger.h"
#include "core/security/sensitive_command_classifier.h"

namespace quillane {
namespace {

// A summary on the request path of a pairing: a code, a secret option and a key.
const std::string kSummary =
    "Pairing redeemed for phone 8C1B6A52 with code ABCD-EF23 --token t0k3n relayChannelSecretHex="
    "00ff00ff00ff00ff00ff00ff00ff00ff and signature " +
    std::string(88, 'Q');

void BM_ScrubSecrets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SanitizedAuditLogger::scrubSecrets(kSummary));
}
BENCHMARK(BM_ScrubSecrets);

// A hostile summary: a megabyte of ids whose inner groups look like pairing codes. Each code
// match is decided against the id spans in one pass, so the time grows with the length.
void BM_ScrubSecretsOfHostileIds(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text += "11A8529D-4A9B-49BE-946C-D9A380DCF797 ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(SanitizedAuditLogger::scrubSecrets(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubSecretsOfHostileIds)
    ->Arg(256 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_RecordToFile(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "quillane-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    SanitizedAuditLogger logger(std::filesystem::path(folder) / "audit.jsonl");
    for (auto _ : state) logger.record("PAIRING", "phone-1", "PAIRED", kSummary, Date::now());
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordToFile);

void BM_ClassifyCommand(benchmark::State& state) {
  const std::string command = "cd ~/projects/app && npm run build && git status --short";
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveCommandClassifier::classify(command));
}
BENCHMARK(BM_ClassifyCommand);

}  // namespace
}  // namespace quillane
