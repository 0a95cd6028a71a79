#include "core/audio/mic_cleanup.h"

#include <algorithm>
#include <cmath>

namespace quillane {

std::vector<std::int16_t> MicCleanup::process(std::span<const std::int16_t> samples, bool duck) {
  if (samples.empty()) return {};
  const std::size_t count = samples.size();
  std::vector<float> filtered(count);
  float sumOfSquares = 0;
  float previousInput = lastInput;
  float previousOutput = lastOutput;
  for (std::size_t i = 0; i < count; ++i) {
    const auto x = static_cast<float>(samples[i]);
    const float y = highPassCoefficient * (previousOutput + x - previousInput);
    filtered[i] = y;
    sumOfSquares += y * y;
    previousInput = x;
    previousOutput = y;
  }
  lastInput = previousInput;
  lastOutput = previousOutput;

  const float rms = std::sqrt(sumOfSquares / static_cast<float>(count));
  if (rms < noiseFloor) {
    noiseFloor = 0.3f * rms + 0.7f * noiseFloor;
  } else {
    noiseFloor *= 1.01f;
  }
  noiseFloor = std::clamp(noiseFloor, kMinNoiseFloor, kMaxNoiseFloor);

  const float open = 3 * noiseFloor;
  const float closed = 1.5f * noiseFloor;
  float target;
  if (rms >= open) {
    target = 1;
  } else if (rms <= closed) {
    target = kClosedGain;
  } else {
    target = kClosedGain + (rms - closed) * 0.84f / (open - closed);
  }
  if (duck) target = std::min(target, kDuckedGain);

  std::vector<std::int16_t> out(count);
  const float startGain = gain;
  for (std::size_t i = 0; i < count; ++i) {
    const float g =
        startGain + (target - startGain) * static_cast<float>(i + 1) / static_cast<float>(count);
    const float value = std::round(filtered[i] * g);
    out[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
  }
  gain = target;
  return out;
}

}  // namespace quillane
