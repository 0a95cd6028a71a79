#include <benchmark/benchmark.h>

#include "shared/json/json_coding.h"

namespace quillane {
namespace {

void BM_ParseAndDumpDate(benchmark::State& state) {
  for (auto _ : state) {
    auto date = decodeJsonText<Date>("1765862201250.5", DateForm::wireMillis);
    benchmark::DoNotOptimize(encodeJsonText(date, DateForm::wireMillis));
  }
}
BENCHMARK(BM_ParseAndDumpDate);

}  // namespace
}  // namespace quillane
