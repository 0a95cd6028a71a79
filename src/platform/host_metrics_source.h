#pragma once
// What the system says about the processor, its load and its memory, for the status report.
// Each reading is taken afresh and is absent when the system does not give it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillane {

class HostMetricsSource {
 public:
  virtual ~HostMetricsSource() = default;

  // The processor's model name as the system describes it, untrimmed.
  virtual std::optional<std::string> processorBrand() = 0;
  // The one-minute load average.
  virtual std::optional<double> oneMinuteLoadAverage() = 0;
  // Memory in use in bytes: the total less what the system counts as available.
  virtual std::optional<std::uint64_t> usedMemoryBytes() = 0;
};

// This system's source: the process information files under `procRoot` ("cpuinfo", "loadavg",
// "meminfo").
std::shared_ptr<HostMetricsSource> makeHostMetricsSource(
    const std::filesystem::path& procRoot = "/proc");

}  // namespace quillane
