// Reading and writing a typical audio offer: PCMU, PCMA, G722 and opus with
// telephone events, RTCP attributes, an SDES key and ICE-style attributes.
#include <benchmark/benchmark.h>

#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/negotiate.hpp"

using namespace tovrek::core::sdp;

namespace {

const char kOffer[] =
    "v=0\r\n"
    "o=- 3724394400 3724394405 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/SAVP 0 8 9 111 101 102\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 useinbandfec=1\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=rtpmap:102 telephone-event/48000\r\n"
    "a=fmtp:102 0-15\r\n"
    "a=rtcp:49171 IN IP4 192.0.2.10\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-xr:voip-metrics\r\n"
    "a=ice-ufrag:8hhY\r\n"
    "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
    "a=candidate:1 1 UDP 2130706431 192.0.2.10 49170 typ host\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

void BM_ReadAudioOffer(benchmark::State& state) {
  for (auto _ : state) {
    auto s = SdpLimits::default_parse(kOffer);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof kOffer - 1));
}
BENCHMARK(BM_ReadAudioOffer);

void BM_WriteAudioOffer(benchmark::State& state) {
  auto s = *SdpLimits::default_parse(kOffer);
  for (auto _ : state) {
    std::string text = s.to_string();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof kOffer - 1));
}
BENCHMARK(BM_WriteAudioOffer);

void BM_NegotiateAudioStream(benchmark::State& state) {
  auto ours = *SdpLimits::default_parse(kOffer);
  auto peer = ours;
  for (auto& a : peer.media[0].attributes)
    if (a.name == "crypto") a.value = "1 AES_CM_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4";
  for (auto _ : state) {
    auto n = MediaDescription::negotiated(ours, peer, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NegotiateAudioStream);

}  // namespace
