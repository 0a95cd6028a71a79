#pragma once
// Whether every byte of a text passes a test, at the speed of vector instructions: the test is
// applied to blocks of a fixed length without a branch, which the compiler turns into vector
// code, and a block with a failing byte ends the scan. The test must be plain arithmetic and
// comparisons on the byte (no table look-up, which would keep the loop scalar).
//
//   const bool digits = everyByte(text, [](unsigned char c) { return c - '0' < 10u; });
#include <cstddef>
#include <string_view>

namespace quillane {

template <class Test>
bool everyByte(std::string_view text, Test test) {
  constexpr std::size_t kBlock = 512;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    unsigned char failed = 0;
    for (std::size_t k = 0; k < kBlock; ++k) failed |= !test(bytes[i + k]);
    if (failed) return false;
  }
  for (; i < text.size(); ++i) {
    if (!test(bytes[i])) return false;
  }
  return true;
}

}  // namespace quillane
