#pragma once
// Host metrics the test sets; absent readings stand for a probe the system refuses.
#include "platform/host_metrics_source.h"

namespace quillane {

class FakeHostMetricsSource : public HostMetricsSource {
 public:
  std::optional<std::string> processorBrand() override { return brand; }
  std::optional<double> oneMinuteLoadAverage() override { return load; }
  std::optional<std::uint64_t> usedMemoryBytes() override { return usedBytes; }

  std::optional<std::string> brand;
  std::optional<double> load;
  std::optional<std::uint64_t> usedBytes;
};

}  // namespace quillane
