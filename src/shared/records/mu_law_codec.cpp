#include "shared/records/mu_law_codec.h"

#include <algorithm>
#include <bit>

namespace quillane {
namespace {

constexpr unsigned kBias = 132;
constexpr unsigned kClip = 32635;

}  // namespace

std::uint8_t MuLawCodec::encodeSample(std::int16_t sample) {
  const unsigned sign = sample < 0 ? 0x80u : 0u;
  // Through int so that -32768 has magnitude 32768 without overflow.
  const unsigned magnitude = static_cast<unsigned>(sample < 0 ? -int{sample} : int{sample});
  const unsigned biased = std::min(magnitude, kClip) + kBias;
  // The biased value lies in 132...32767: its highest set bit is bit 7 to bit 14.
  const unsigned exponent = static_cast<unsigned>(std::bit_width(biased)) - 8;
  const unsigned mantissa = (biased >> (exponent + 3)) & 0x0Fu;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::int16_t MuLawCodec::decodeSample(std::uint8_t code) {
  const unsigned complement = static_cast<std::uint8_t>(~code);
  const unsigned exponent = (complement >> 4) & 0x07u;
  const int t = static_cast<int>((((complement & 0x0Fu) << 3) + kBias) << exponent);
  return static_cast<std::int16_t>((code & 0x80u) ? t - int{kBias} : int{kBias} - t);
}

Bytes MuLawCodec::encode(std::span<const std::int16_t> samples) {
  Bytes codes(samples.size());
  std::transform(samples.begin(), samples.end(), codes.begin(), encodeSample);
  return codes;
}

std::vector<std::int16_t> MuLawCodec::decode(ByteView codes) {
  std::vector<std::int16_t> samples(codes.size());
  std::transform(codes.begin(), codes.end(), samples.begin(), decodeSample);
  return samples;
}

}  // namespace quillane
