// One call's packets through the media path, per packet, for two suites
// (AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM), over a selected ICE pair:
// send = PCMU encode, RTP, protect and MediaSession's send along the pair;
// receive = ICE, demultiplexing, unprotect and the jitter buffer insert.
// Beside them, in the same run, the peer SRTP protects and unprotects the
// same packets: the OpenSSL calls libsrtp2's OpenSSL backend makes, EVP
// AES-128-CTR and pre-keyed HMAC-SHA1 cut to 80 bits, or EVP AES-128-GCM,
// with contexts kept per stream and keys derived once (bench/peer_srtp.hpp),
// checked against libsrtp2 at set-up. `libsrtp_*_ns` are its times per
// packet; `send_ratio` and `receive_ratio` are ours over its. The
// counters `crypto_allocs_*` are libcrypto's own allocations per packet
// (through CRYPTO_set_mem_functions), which operator new never sees.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/session/app_audio.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/packet_scratch.hpp"

#include "bench/libsrtp_session.hpp"
#include "bench/peer_srtp.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::session;
using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> crypto_allocations{0};

void* counting_malloc(size_t n, const char*, int) {
  crypto_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counting_realloc(void* p, size_t n, const char*, int) {
  if (p == nullptr) crypto_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void counting_free(void* p, const char*, int) { std::free(p); }

// Before libcrypto allocates anything.
__attribute__((constructor(101))) void count_crypto_allocations() {
  CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free);
}

const SocketAddress kA = *SocketAddress::parse("192.0.2.10:4000");
const SocketAddress kB = *SocketAddress::parse("192.0.2.20:4000");

Bytes master_bytes(core::SrtpSuite suite, uint8_t seed) {
  Bytes b(core::srtp_key_salt_len(suite));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
  return b;
}

rtp::SrtpMasterKey master(core::SrtpSuite suite, uint8_t seed) {
  const Bytes b = master_bytes(suite, seed);
  const size_t key = core::srtp_suite_info(suite).key_len;
  return rtp::SrtpMasterKey::make(ByteSpan(b).first(key), ByteSpan(b).subspan(key));
}

IceDescription ice_of(uint8_t n, bool controlled) {
  IceDescription d;
  d.ufrag = "ufrag00" + std::to_string(n);
  d.password = SecretBytes(std::string_view("password000000000000000" + std::to_string(n)));
  d.tie_breaker = n;
  d.controlled = controlled;
  return d;
}

// A PCMU session at `self` keyed with `ours`/`theirs`, running full ICE toward `peer`.
MediaSession session(core::SrtpSuite suite, const SocketAddress& self, const SocketAddress& peer, uint8_t ours,
                     uint8_t theirs, uint8_t n, crypto::Entropy& entropy) {
  NegotiatedStream negotiated;
  negotiated.remote_address = peer;
  negotiated.local_address = self;
  negotiated.codec.encoding = "PCMU";
  negotiated.codec.clock_rate = 8000;
  negotiated.rtcp.value = core::sdp::RtcpPlan::Muxed{};
  rtp::RtpStreamConfig config;
  config.remote = peer;
  config.payload_types = rtp::PayloadTypeSet::of({0});
  config.local_ssrc = 0x1000u + n;
  config.cname = "bench";
  config.playout = rtp::call_playout_config(160);
  rtp::SrtpParams params;
  params.suite = suite;
  rtp::SrtpSession keys(params, master(suite, ours), params, master(suite, theirs));
  auto codec = CodecState::create(Codec::Pcmu, 20);
  MediaSession s(rtp::RtpStream::new_keyed(config, std::move(keys), 0.5), std::move(*codec), negotiated,
                 SplitMix64(n));
  s.frame_room = frame_bytes(Codec::Pcmu, 20);
  s.frame_ms = 20;
  s.frame_ticks = 160;
  s.detectors.activity = s.detectors.send_activity = media::FrameClassifier(1600);
  s.route.local_address = self;
  const IceDescription mine = ice_of(n, n != 1);
  const IceDescription other = ice_of(n == 1 ? 2 : 1, n == 1);
  auto ice = ice_agent_for_session(mine, self, entropy, Instant::from_millis(0));
  if (!ice) std::abort();
  auto& full = std::get<SessionIce::Full>(ice->value);
  nat::RemoteIceDescription remote;
  remote.ufrag = other.ufrag;
  remote.pwd = other.password;
  remote.candidates.push_back(nat::SdpCandidate{"1", 1, 2130706431, peer, nat::CandidateType::Host, std::nullopt});
  if (!full.agent->set_remote_description(full.stream, remote, Instant::from_millis(0))) std::abort();
  s.ice = std::move(*ice);
  return s;
}

// ICE's checks between the two until both have a selected pair.
void connect(MediaSession& a, MediaSession& b, Instant& now) {
  for (int i = 0; i < 1000 && !(capture_path_ready(a) && capture_path_ready(b)); ++i) {
    for (MediaSession* from : {&a, &b}) {
      MediaSession& to = from == &a ? b : a;
      auto& full = std::get<SessionIce::Full>(from->ice.value);
      fill_transaction_ids(*full.agent, full.generator);
      full.agent->handle_timeout(now);
      apply_ice_events(*from);
      while (auto packet = media_poll_transmit(*from, now)) {
        Bytes bytes(packet->payload.begin(), packet->payload.end());
        media_receive(to, bytes, from == &a ? kA : kB, now);
      }
    }
    now = now + Duration::from_millis(10);
  }
  if (!capture_path_ready(a) || !capture_path_ready(b)) std::abort();
}

std::vector<int16_t> voice(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 8000));
  return out;
}


void BM_MediaPackets(benchmark::State& state) {
  const auto suite = static_cast<core::SrtpSuite>(state.range(0));
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  crypto::Entropy entropy(seed);
  MediaSession a = session(suite, kA, kB, 1, 2, 1, entropy);
  MediaSession b = session(suite, kB, kA, 2, 1, 2, entropy);
  Instant now = Instant::from_millis(1000);
  connect(a, b, now);
#if TOVREK_HAVE_LIBSRTP2
  bench::check_peer_srtp(suite);
#endif
  bench::PeerSrtp tx(suite, master_bytes(suite, 1)), rx(suite, master_bytes(suite, 1));
  const auto audio = voice(160 * 50);
  std::vector<int16_t> played(160);
  std::array<uint8_t, 1500> wire{};
  std::array<uint8_t, 1500> peer{};
  Clock::duration send{}, receive{}, lib_protect{}, lib_unprotect{};
  uint64_t send_allocs = 0, receive_allocs = 0, packets = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto frame = std::span(audio).subspan(160 * (i++ % 50), 160);
    now = now + Duration::from_millis(20);
    uint64_t c0 = crypto_allocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    auto sent = capture_entry(a, frame, now);
    const auto t1 = Clock::now();
    uint64_t c1 = crypto_allocations.load(std::memory_order_relaxed);
    if (!sent || !*sent) {
      state.SkipWithError("nothing was sent");
      break;
    }
    const size_t length = (*sent)->payload.size();
    std::copy_n((*sent)->payload.begin(), length, wire.begin());
    // The same packet in the clear for the peer SRTP: our header and payload.
    std::copy_n((*sent)->payload.begin(), 12, peer.begin());
    std::copy_n(packet_scratch().frame.begin(), 160, peer.begin() + 12);
    const auto t2 = Clock::now();
    const auto got = media_receive(b, std::span(wire).first(length), kA, now);
    const auto t3 = Clock::now();
    uint64_t c2 = crypto_allocations.load(std::memory_order_relaxed);
    if (got.kind != ReceiveOutcome::Kind::Rtp && packets > 2) {
      state.SkipWithError("a packet was refused");
      break;
    }
    media_playback(b, played);
    int len = 12 + 160;
    const auto t4 = Clock::now();
    const bool sealed = tx.protect(peer.data(), &len);
    const auto t5 = Clock::now();
    const bool opened = rx.unprotect(peer.data(), &len);
    const auto t6 = Clock::now();
    if (!sealed || !opened) {
      state.SkipWithError("the peer SRTP refused a packet");
      break;
    }
    lib_protect += t5 - t4;
    lib_unprotect += t6 - t5;
    send += t1 - t0;
    receive += t3 - t2;
    send_allocs += c1 - c0;
    receive_allocs += c2 - c1;
    ++packets;
    benchmark::DoNotOptimize(played.data());
  }
  const double n = static_cast<double>(std::max<uint64_t>(packets, 1));
  const auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
  state.counters["send_ns"] = ns(send);
  state.counters["receive_ns"] = ns(receive);
  state.counters["crypto_allocs_send"] = static_cast<double>(send_allocs) / n;
  state.counters["crypto_allocs_receive"] = static_cast<double>(receive_allocs) / n;
  state.counters["libsrtp_protect_ns"] = ns(lib_protect);
  state.counters["libsrtp_unprotect_ns"] = ns(lib_unprotect);
  state.counters["send_ratio"] = ns(send) / std::max(ns(lib_protect), 1e-3);
  state.counters["receive_ratio"] = ns(receive) / std::max(ns(lib_unprotect), 1e-3);
  state.SetLabel(std::string(core::srtp_suite_name(suite)));
}
BENCHMARK(BM_MediaPackets)
    ->Arg(static_cast<int>(core::SrtpSuite::AesCm80))
    ->Arg(static_cast<int>(core::SrtpSuite::AeadAes128Gcm));

}  // namespace
