#include "core/audio/mic_cleanup.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillane {
namespace {

// One cleaner fed block after block; the expected samples and state come from a separate
// single-precision model of the filter, gate and gain ramp.
TEST(MicCleanup, FiltersGatesDucksAndRampsAsTheTableSays) {
  struct Step {
    const char* what;
    std::vector<std::int16_t> in;
    bool duck;
    std::vector<std::int16_t> out;
    float noiseFloor;
    float gain;
  } steps[] = {
      {"a step decays through the DC blocker; loud: gate open",
       {1000, 1000, 1000, 1000},
       false,
       {962, 926, 891, 857},
       202.0f,
       1.0f},
      {"silence: the floor falls, the gate closes along a ramp",
       {0, 0, 0, 0},
       false,
       {-109, -77, -47, -20},
       180.38905f,
       0.16f},
      {"still closed", {0, 0, 0, 0}, false, {-19, -18, -17, -17}, 159.69215f, 0.16f},
      {"between 1.5 and 3 floors: part open",
       {300, -300, 300, -300},
       false,
       {41, -110, 66, -153},
       161.28908f,
       0.39338136f},
      {"loud again: the ramp reaches 1 on the last sample",
       {3000, -3000, 3000, -3000},
       false,
       {1527, -2145, 2385, -3068},
       162.90196f,
       1.0f},
      {"ducked: towards 0.02 however loud",
       {3000, -3000, 3000, -3000},
       true,
       {2130, -1560, 750, -61},
       164.53098f,
       0.02f},
      {"full scale",
       {-32768, -32768, -32768, -32768},
       false,
       {-8368, -15496, -22073, -28130},
       166.17628f,
       1.0f},
      {"a full-scale step clips",
       {32767, 32767, 32767, 32767},
       false,
       {32767, 32767, 32767, 32062},
       167.83804f,
       1.0f},
  };
  MicCleanup cleanup;
  for (const Step& step : steps) {
    EXPECT_EQ(cleanup.process(step.in, step.duck), step.out) << step.what;
    EXPECT_FLOAT_EQ(cleanup.noiseFloor, step.noiseFloor) << step.what;
    EXPECT_FLOAT_EQ(cleanup.gain, step.gain) << step.what;
    EXPECT_EQ(cleanup.lastInput, step.in.back()) << step.what;
  }
}

TEST(MicCleanup, AnEmptyBlockChangesNothing) {
  MicCleanup cleanup;
  cleanup.process(std::vector<std::int16_t>{500, 700}, false);
  const MicCleanup before = cleanup;
  EXPECT_TRUE(cleanup.process({}, true).empty());
  EXPECT_EQ(cleanup.lastInput, before.lastInput);
  EXPECT_EQ(cleanup.lastOutput, before.lastOutput);
  EXPECT_EQ(cleanup.noiseFloor, before.noiseFloor);
  EXPECT_EQ(cleanup.gain, before.gain);
}

// Long silence: the floor settles at its lower bound and the gate stays at 0.16, 0.02 ducked.
TEST(MicCleanup, SilenceSettlesAtTheFloorsLowerBound) {
  MicCleanup cleanup;
  const std::vector<std::int16_t> zeros(960, 0);
  for (int block = 0; block < 50; ++block) cleanup.process(zeros, false);
  EXPECT_FLOAT_EQ(cleanup.noiseFloor, MicCleanup::kMinNoiseFloor);
  EXPECT_FLOAT_EQ(cleanup.gain, 0.16f);
  cleanup.process(zeros, true);
  EXPECT_FLOAT_EQ(cleanup.gain, 0.02f);
}

}  // namespace
}  // namespace quillane
