// Feeds arbitrary bytes to the loopback front over a real connection: request reading (header,
// body, limits), the Host check and routing into the coordinator. Every "{HOST}" in the input
// becomes the address and port the front listens on, so seeds can name it. The front must
// answer or close, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/coordinator/loopback_companion_server.h"
#include "fuzz_support.h"

namespace {

quillane::LoopbackCompanionServer& server() {
  static const std::unique_ptr<quillane::LoopbackCompanionServer> front = [] {
    quillane::LoopbackCompanionServer::Options options;
    options.idleTimeout = std::chrono::milliseconds(500);
    auto made = std::make_unique<quillane::LoopbackCompanionServer>(
        quillane::fuzz::inMemoryCoordinator(), "127.0.0.1", 0, false, std::move(options));
    made->start();
    return made;
  }();
  return *front;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& front = server();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string host = "127.0.0.1:" + std::to_string(front.boundPort());
  for (auto at = bytes.find("{HOST}"); at != std::string::npos; at = bytes.find("{HOST}", at)) {
    bytes.replace(at, 6, host);
    at += host.size();
  }
  quillane::fuzz::exchangeOverLoopback(front.boundPort(), bytes);
  return 0;
}
