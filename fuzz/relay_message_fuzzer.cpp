// Feeds arbitrary bytes to the daemon's handling of one relay message: parsing, the stream-frame
// test, the scans that read a request id and a sender without parsing, and the handling of packets
// (pairing, handshake, envelope, errors) and of bare envelopes. Handling never throws; every reply
// it makes must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/relay_frame_handler.h"
#include "fuzz_support.h"
#include "shared/json/json_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quillane::RelayFrameHandler handler(quillane::fuzz::inMemoryCoordinator());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto message = quillane::RelayFrameHandler::parse(bytes);
  (void)quillane::RelayFrameHandler::isStreamFrame(message);
  (void)quillane::RelayFrameHandler::requestIdOf(bytes);
  (void)quillane::RelayFrameHandler::senderOf(bytes);
  for (const auto& reply : handler.handle(message, quillane::Date::now())) {
    try {
      (void)quillane::parseJsonText(reply);
    } catch (const quillane::DecodingError&) {
      std::abort();
    }
  }
  return 0;
}
