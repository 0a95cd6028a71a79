#include "core/transport/link_delay_estimator.h"

#include <algorithm>

namespace quillane {

LinkDelayEstimator::LinkDelayEstimator(Settings settings) : settings_(settings) {}

void LinkDelayEstimator::addSample(double seconds, TimeSource::SteadyTime now) {
  seconds = std::max(seconds, 0.0);
  const double slotSeconds = settings_.baseMemorySeconds /
                             static_cast<double>(std::max<std::size_t>(settings_.baseSlots, 1));
  if (slots_.empty() || TimeSource::secondsBetween(slots_.back().start, now) >= slotSeconds) {
    slots_.push_back({now, seconds});
  } else {
    slots_.back().lowest = std::min(slots_.back().lowest, seconds);
  }
  // A slot that began before the memory's length is forgotten (the newest always stays).
  while (slots_.size() > 1 &&
         TimeSource::secondsBetween(slots_.front().start, now) >= settings_.baseMemorySeconds) {
    slots_.pop_front();
  }
  latest_.push_back(seconds);
  while (latest_.size() > std::max<std::size_t>(settings_.currentSamples, 1)) latest_.pop_front();
}

std::optional<double> LinkDelayEstimator::baseSeconds() const {
  if (slots_.empty()) return std::nullopt;
  return std::min_element(slots_.begin(), slots_.end(),
                          [](const Slot& a, const Slot& b) { return a.lowest < b.lowest; })
      ->lowest;
}

std::optional<double> LinkDelayEstimator::currentSeconds() const {
  if (latest_.empty()) return std::nullopt;
  return *std::min_element(latest_.begin(), latest_.end());
}

double LinkDelayEstimator::queueingSeconds() const {
  const auto base = baseSeconds();
  const auto current = currentSeconds();
  if (!base || !current) return 0;
  return std::max(*current - *base, 0.0);
}

}  // namespace quillane
