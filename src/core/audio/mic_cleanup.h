#pragma once
// The microphone's clean-up before it is sent to the phone: a DC-blocking filter, an adaptive
// noise gate and ducking while the phone's voice plays. One per stream; its state carries over
// from block to block. All arithmetic is in 32-bit floating point.
#include <cstdint>
#include <span>
#include <vector>

namespace quillane {

struct MicCleanup {
  // The DC blocker's R in y[n] = R × (y[n−1] + x[n] − x[n−1]).
  static constexpr float kHighPassCoefficient = 0.9622f;
  static constexpr float kMinNoiseFloor = 20;
  static constexpr float kMaxNoiseFloor = 4000;
  // The gate's gain when closed, and the gain while ducked at most.
  static constexpr float kClosedGain = 0.16f;
  static constexpr float kDuckedGain = 0.02f;

  float highPassCoefficient = kHighPassCoefficient;
  // x and y of the previous sample.
  float lastInput = 0;
  float lastOutput = 0;
  // The estimated noise level in sample units.
  float noiseFloor = 200;
  // The gain reached at the end of the previous block.
  float gain = 1;

  // The cleaned block, as long as `samples`. The gain moves linearly from the previous block's
  // end value to this block's target, reached on the last sample. An empty block changes
  // nothing.
  std::vector<std::int16_t> process(std::span<const std::int16_t> samples, bool duck);
};

}  // namespace quillane
