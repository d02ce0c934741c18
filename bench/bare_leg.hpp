#pragma once
// The benchmarks' bare call, the reference the library's calls are measured
// against: per direction the codec's encoder and decoder (spandsp's G.711 for
// PCMU and PCMA where the benchmark is built with spandsp, else the codec's
// own), a hand-made RTP header, and PeerSrtp (libsrtp2's OpenSSL calls, keyed
// once per stream) protecting and unprotecting under AES_CM_128_HMAC_SHA1_80.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "bench/call_session.hpp"
#include "bench/libsrtp_session.hpp"
#include "bench/peer_srtp.hpp"
#include "tovrek/session/frame_encoder.hpp"

#if TOVREK_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace tovrek::engine::bench {

#if TOVREK_HAVE_SPANDSP
struct SpandspG711Free {
  void operator()(g711_state_t* s) const { g711_free(s); }
};
using SpandspG711 = std::unique_ptr<g711_state_t, SpandspG711Free>;
#endif

// One direction of a bare call: the codec's encoder and decoder, and the two SRTP ends.
struct BareLeg {
  std::unique_ptr<session::CodecState> codec;
#if TOVREK_HAVE_SPANDSP
  SpandspG711 g711;  // the peer's G.711 coder, for PCMU and PCMA
#endif
  std::unique_ptr<PeerSrtp> tx, rx;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};

// `count` bare legs of `codec`, each keyed with `master` (key then salt,
// AES_CM_128_HMAC_SHA1_80) both ways, once the peer SRTP is checked against libsrtp2.
inline std::vector<BareLeg> bare_legs(session::Codec codec, size_t count, ByteSpan master) {
#if TOVREK_HAVE_LIBSRTP2
  check_peer_srtp(core::SrtpSuite::AesCm80);
#endif
  std::vector<BareLeg> legs(count);
  for (BareLeg& leg : legs) {
    leg.codec = std::make_unique<session::CodecState>(std::move(*session::CodecState::create(codec, 20)));
#if TOVREK_HAVE_SPANDSP
    if (codec == session::Codec::Pcmu || codec == session::Codec::Pcma)
      leg.g711.reset(g711_init(nullptr, codec == session::Codec::Pcmu ? G711_ULAW : G711_ALAW));
#endif
    leg.tx = std::make_unique<PeerSrtp>(core::SrtpSuite::AesCm80, master);
    leg.rx = std::make_unique<PeerSrtp>(core::SrtpSuite::AesCm80, master);
  }
  return legs;
}

// The payload of one frame, written into `bytes`.
inline size_t bare_encode(BareLeg& leg, std::span<const int16_t> frame, Bytes& bytes) {
#if TOVREK_HAVE_SPANDSP
  if (leg.g711) {
    if (bytes.size() < frame.size()) bytes.resize(frame.size());
    return static_cast<size_t>(g711_encode(leg.g711.get(), bytes.data(), frame.data(), static_cast<int>(frame.size())));
  }
#endif
  auto encoded = session::encode_frame(*leg.codec, frame, bytes);
  return encoded ? encoded->length : 0;
}

inline void bare_leg_decode(BareLeg& leg, ByteSpan payload, std::span<int16_t> out) {
#if TOVREK_HAVE_SPANDSP
  if (leg.g711) {
    const size_t n = std::min(payload.size(), out.size());
    (void)g711_decode(leg.g711.get(), out.data(), payload.data(), static_cast<int>(n));
    return;
  }
#endif
  bare_decode(*leg.codec, payload, out);
}

inline void bare_leg(BareLeg& leg, std::span<const int16_t> frame, Bytes& bytes, std::span<int16_t> out, uint32_t ticks) {
  const size_t length = bare_encode(leg, frame, bytes);
  std::array<uint8_t, 1500> packet{};
  packet[0] = 0x80;
  packet[2] = static_cast<uint8_t>(leg.sequence >> 8);
  packet[3] = static_cast<uint8_t>(leg.sequence);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(leg.timestamp >> (24 - 8 * i));
  packet[11] = 1;
  std::copy_n(bytes.begin(), length, packet.begin() + 12);
  ++leg.sequence;
  leg.timestamp += ticks;
  int len = static_cast<int>(12 + length);
  if (!leg.tx->protect(packet.data(), &len) || !leg.rx->unprotect(packet.data(), &len)) std::abort();
  const size_t payload = len > 12 ? static_cast<size_t>(len) - 12 : 0;
  bare_leg_decode(leg, ByteSpan(packet.data() + 12, std::min(payload, length)), out);
}


// The counters of a run of `calls` calls against their bare loops, where each
// iteration is 20 ms of every call: CPU per call-second of each, the calls'
// over the bare loops', and the share of frames played from a packet.
inline void report_call_counters(benchmark::State& state, std::chrono::steady_clock::duration calls_time,
                                 std::chrono::steady_clock::duration bare_time, uint64_t decoded, size_t calls) {
  const double calls_s = std::chrono::duration<double>(calls_time).count();
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  const double call_seconds = static_cast<double>(state.iterations()) * 0.02 * static_cast<double>(calls);
  state.counters["calls_us_per_call_second"] = calls_s * 1e6 / call_seconds;
  state.counters["bare_us_per_call_second"] = bare_s * 1e6 / call_seconds;
  state.counters["decoded_share"] = static_cast<double>(decoded) / (call_seconds * 100);
  state.counters["ratio"] = calls_s / std::max(bare_s, 1e-12);
}

}  // namespace tovrek::engine::bench
