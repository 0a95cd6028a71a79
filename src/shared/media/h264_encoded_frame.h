#pragma once
// One encoded H.264 access unit as it goes to the phone.
#include <cstdint>
#include <optional>
#include <vector>

#include "shared/text/bytes.h"

namespace quillane {

struct H264EncodedFrame {
  // One or more NAL units, each preceded by its length as a 4-byte big-endian number; no start
  // codes.
  Bytes sample;
  // Keyframes only: the sequence, then the picture parameter set, each without start code or
  // length.
  std::optional<std::vector<Bytes>> parameterSets;
  bool isKeyframe = false;
  // 0 when the frame carried no valid time.
  std::int64_t presentationMillis = 0;
  // The encoder's size, not read from the bitstream.
  int width = 0;
  int height = 0;
};

}  // namespace quillane
