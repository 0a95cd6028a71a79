// Feeds the phone's H.264 decoder arbitrary parameter sets and samples, as a damaged or hostile
// stream would. Every input must either decode or be refused with an H264CodecError; anything
// else (a crash, another exception) fails the run. The first byte says how many of the
// following length-prefixed pieces are parameter sets; the rest are samples.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "phone/media/h264_stream_decoder.h"
#include "shared/media/h264_codec_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillane;
  if (size < 1) return 0;
  const std::size_t setCount = data[0] % 4;
  std::vector<Bytes> pieces;
  std::size_t offset = 1;
  while (offset + 2 <= size && pieces.size() < 12) {
    const std::size_t length = (std::size_t{data[offset]} << 8) | data[offset + 1];
    offset += 2;
    const std::size_t taken = std::min(length, size - offset);
    pieces.emplace_back(data + offset, data + offset + taken);
    offset += taken;
  }
  H264StreamDecoder decoder;
  std::optional<std::vector<Bytes>> sets;
  if (setCount > 0 && pieces.size() >= setCount) {
    sets = std::vector<Bytes>(pieces.begin(), pieces.begin() + static_cast<long>(setCount));
  }
  for (std::size_t i = sets ? setCount : 0; i < pieces.size(); ++i) {
    try {
      auto picture = decoder.decode(pieces[i], i == setCount ? sets : std::nullopt,
                                    static_cast<std::int64_t>(i));
      if (picture && (picture->width <= 0 || picture->height <= 0)) __builtin_trap();
    } catch (const H264CodecError&) {
    }
  }
  return 0;
}
