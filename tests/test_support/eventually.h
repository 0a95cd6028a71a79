#pragma once
// Waits for a condition that another thread brings about: polls it every few milliseconds until
// it holds or the time-out passes. Tests give generous time-outs; the wait ends as soon as the
// condition holds.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <chrono>
#include <thread>

namespace quillane {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quillane
