// Bytes per second through the WebSocket framing of a link: a text message
// masked into one frame, and a server's frame decoded back into its message
// (the UTF-8 check included), each beside a plain masked copy of the same
// payload. The ratio of the two is what the framing costs over the copy
// every frame needs anyway. A read packed with empty frames shows what
// each byte of a chunk costs as the chunk grows: flat when the decoder
// reads a chunk once.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "tovrek-ua/websocket/frame.hpp"

namespace {

using namespace tovrek;

constexpr std::array<uint8_t, 4> kBenchMask{0x37, 0xfa, 0x21, 0x3d};

// SIP-looking ASCII text, so the decoder's UTF-8 check runs its common path.
Bytes text_payload(size_t size) {
  static constexpr std::string_view kLine = "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK56sdasks\r\n";
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(kLine[i % kLine.size()]);
  return out;
}

// The server's frame for `payload`: final, text, unmasked.
Bytes server_frame(const Bytes& payload) {
  Bytes out = ua::encode_client_frame(ua::ws_opcode::kText, payload, {0, 0, 0, 0});
  out[1] &= 0x7F;
  const size_t header = out.size() - payload.size() - 4;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(header), out.begin() + static_cast<std::ptrdiff_t>(header + 4));
  return out;
}

void masked_copy(benchmark::State& state) {
  const Bytes payload = text_payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes out(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) out[i] = payload[i] ^ kBenchMask[i & 3];
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void encode_frame(benchmark::State& state) {
  const Bytes payload = text_payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes frame = ua::encode_client_frame(ua::ws_opcode::kText, payload, kBenchMask);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void decode_frame(benchmark::State& state) {
  const Bytes frame = server_frame(text_payload(static_cast<size_t>(state.range(0))));
  ua::FrameDecoder decoder;
  for (auto _ : state) {
    decoder.push(frame);
    auto event = decoder.next();
    if (!event || !*event) return state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(&**event);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One read of `state.range(0)` bytes, all empty pongs, decoded to the end.
void decode_empty_frames(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Bytes chunk;
  for (size_t i = 0; i + 2 <= size; i += 2) {
    chunk.push_back(0x80 | ua::ws_opcode::kPong);
    chunk.push_back(0);
  }
  for (auto _ : state) {
    ua::FrameDecoder decoder;
    decoder.push(chunk);
    size_t frames = 0;
    for (;;) {
      auto event = decoder.next();
      if (!event) return state.SkipWithError("an empty pong did not decode");
      if (!*event) break;
      ++frames;
    }
    if (frames != chunk.size() / 2) return state.SkipWithError("frames were left in the chunk");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}

}  // namespace

BENCHMARK(masked_copy)->Arg(1024)->Arg(65536);
BENCHMARK(encode_frame)->Arg(1024)->Arg(65536);
BENCHMARK(decode_frame)->Arg(1024)->Arg(65536);
BENCHMARK(decode_empty_frames)->Arg(4096)->Arg(16384)->Arg(65536);
