#include <benchmark/benchmark.h>

#include "shared/records/file_transfer_plan.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {
namespace {

RelayWirePacket packetWithOneEnvelope() {
  EncryptedSessionEnvelope envelope{
      .sessionId = "sess-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      .channelId = "qlc-0123456789abcdef0123456789abcdef",
      .senderDeviceId = "8C1B6A52-3F5E-4B8F-9E0A-6F2D7C3B1A90",
      .direction = MessageDirection::clientToHost,
      .sequenceNumber = 42,
      .timestamp = Date::fromMillisecondsSince1970(1765862201123),
      .nonceBase64 = base64Encode(Bytes(12, 1)),
      .ciphertextBase64 = base64Encode(Bytes(64, 2)),
      .tagBase64 = base64Encode(Bytes(16, 3)),
      .signatureBase64 = base64Encode(Bytes(64, 4)),
  };
  return RelayWirePacket{.kind = "envelope", .requestId = "req-1", .envelope = envelope};
}

RemoteApplicationPayload payloadWithFilePiece() {
  Bytes file(FileTransferChunk::maxChunkBytes);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31);
  FileTransferPlan plan(std::move(file), "photo.heic", "image/heic", "transfer-1", false);
  return RemoteApplicationPayload{.type = ApplicationPayloadType::fileTransferChunk,
                                  .fileChunk = plan.chunk(0)};
}

template <class Record>
void encodeBench(benchmark::State& state, const Record& record) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encodeJsonText(record, DateForm::wireMillis);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class Record>
void decodeBench(benchmark::State& state, const Record& record) {
  auto text = encodeJsonText(record, DateForm::wireMillis);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeJsonText<Record>(text, DateForm::wireMillis));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RelayPacketEncode(benchmark::State& state) { encodeBench(state, packetWithOneEnvelope()); }
void BM_RelayPacketDecode(benchmark::State& state) { decodeBench(state, packetWithOneEnvelope()); }
void BM_FilePiecePayloadEncode(benchmark::State& state) {
  encodeBench(state, payloadWithFilePiece());
}
void BM_FilePiecePayloadDecode(benchmark::State& state) {
  decodeBench(state, payloadWithFilePiece());
}

BENCHMARK(BM_RelayPacketEncode);
BENCHMARK(BM_RelayPacketDecode);
BENCHMARK(BM_FilePiecePayloadEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilePiecePayloadDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillane
