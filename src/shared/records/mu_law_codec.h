#pragma once

// G.711 mu-law on the 16-bit scale: one byte per signed 16-bit sample, as live audio frames
// carry it. Stateless; bias 132, magnitudes clipped at 32635, and no zero-code substitution, so
// the most negative inputs encode to 0x00.

#include <cstdint>
#include <span>
#include <vector>

#include "shared/text/bytes.h"

namespace quillane {

struct MuLawCodec {
  MuLawCodec() = delete;

  // One code per sample, in order. Never fails.
  static Bytes encode(std::span<const std::int16_t> samples);
  // One sample per code, in order, each within -32124...32124. Never fails.
  static std::vector<std::int16_t> decode(ByteView codes);

  static std::uint8_t encodeSample(std::int16_t sample);
  static std::int16_t decodeSample(std::uint8_t code);
};

}  // namespace quillane
