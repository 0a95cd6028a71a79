// Linux backend of the host metrics: "model name" of /proc/cpuinfo, the first field of
// /proc/loadavg (what getloadavg reads) and MemTotal less MemAvailable of /proc/meminfo.
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/host_metrics_source.h"

namespace quillane {

namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The value of "Key:" on a line of its own, without the blanks around it.
std::optional<std::string> fieldValue(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name(line.data(), colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// A "NNN kB" value of meminfo in bytes.
std::optional<std::uint64_t> kilobytes(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::uint64_t number = 0;
  const auto* end = value->data() + value->size();
  const auto [next, error] = std::from_chars(value->data(), end, number);
  if (error != std::errc() || next == value->data()) return std::nullopt;
  if (std::string_view(next, end).find("kB") == std::string_view::npos) return std::nullopt;
  return number * 1024;
}

class ProcfsHostMetricsSource final : public HostMetricsSource {
 public:
  explicit ProcfsHostMetricsSource(std::filesystem::path procRoot)
      : procRoot_(std::move(procRoot)) {}

  std::optional<std::string> processorBrand() override {
    const auto text = readSmallFile(procRoot_ / "cpuinfo");
    if (!text) return std::nullopt;
    return fieldValue(*text, "model name");
  }

  std::optional<double> oneMinuteLoadAverage() override {
    const auto text = readSmallFile(procRoot_ / "loadavg");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    double load = 0;
    if (!(in >> load) || load < 0) return std::nullopt;
    return load;
  }

  std::optional<std::uint64_t> usedMemoryBytes() override {
    const auto text = readSmallFile(procRoot_ / "meminfo");
    if (!text) return std::nullopt;
    const auto total = kilobytes(fieldValue(*text, "MemTotal"));
    const auto available = kilobytes(fieldValue(*text, "MemAvailable"));
    if (!total || !available || *available > *total) return std::nullopt;
    return *total - *available;
  }

 private:
  const std::filesystem::path procRoot_;
};

}  // namespace

std::shared_ptr<HostMetricsSource> makeHostMetricsSource(const std::filesystem::path& procRoot) {
  return std::make_shared<ProcfsHostMetricsSource>(procRoot);
}

}  // namespace quillane
