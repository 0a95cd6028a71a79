#pragma once
// A fixture base for suites that share one headless Wayland stack and one recording client
// across their tests: starting a compositor costs seconds. The stack starts before the suite's
// first test and, when it is ready, the recorder full screen in it (null when its picture never
// showed); both stop, the recorder first, after the suite's last test.
//
//   class MyTest : public WaylandStackSuite<GnomeWaylandStack> {
//     void SetUp() override {
//       if (!stack->ready()) GTEST_SKIP() << stack->whyNotReady();
//       ASSERT_TRUE(recorder);
//     }
//   };
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <gtest/gtest.h>

#include <memory>

#include "test_support/spawned_process.h"

namespace quillane {

template <class Stack>
class WaylandStackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = std::make_unique<Stack>();
    if (stack->ready()) recorder = stack->startRecorder();
  }
  static void TearDownTestSuite() {
    recorder.reset();
    stack.reset();
  }

  static inline std::unique_ptr<Stack> stack;
  static inline std::unique_ptr<SpawnedProcess> recorder;
};

}  // namespace quillane
