// Parsing a typical INVITE with SDP and a 200 OK, beside a plain memchr scan
// for line feeds over the same bytes (the floor any parser pays).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/stream/framer.hpp"
#include "tovrek-core/uri.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::core;

std::string with_length(std::string head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 8 9 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

const std::string kInvite = with_length(
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE, REFER, NOTIFY, INFO, MESSAGE\r\n"
    "Supported: 100rel, timer, replaces, norefersub\r\n"
    "Session-Expires: 1800\r\n"
    "User-Agent: tovrek-bench\r\n"
    "Content-Type: application/sdp\r\n",
    kSdp);

const std::string kOk = with_length(
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Content-Type: application/sdp\r\n",
    kSdp);

void parse_message(benchmark::State& state, const std::string& message) {
  std::vector<HeaderSpan> index;
  index.reserve(32);
  for (auto _ : state) {
    auto m = RawMessage::parse_default(as_bytes(message), index, true);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void memchr_scan(benchmark::State& state, const std::string& message) {
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = message.data();
    const char* end = p + message.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void BM_ParseInvite(benchmark::State& s) { parse_message(s, kInvite); }
void BM_ParseOk(benchmark::State& s) { parse_message(s, kOk); }
void BM_MemchrInvite(benchmark::State& s) { memchr_scan(s, kInvite); }
void BM_MemchrOk(benchmark::State& s) { memchr_scan(s, kOk); }

// Parse and keep, as the receive path does.
void BM_ParseInviteToShared(benchmark::State& state) {
  std::vector<HeaderSpan> index;
  for (auto _ : state) {
    auto m = RawMessage::parse_default(as_bytes(kInvite), index, true);
    RawMessage kept = RawMessage::to_shared(*m);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations());
}

// Both messages through a stream framer in 1400-byte chunks.
void BM_FrameStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 16; ++i) stream += kInvite + kOk;
  for (auto _ : state) {
    StreamFramer f;
    size_t framed = 0;
    for (size_t at = 0; at < stream.size(); at += 1400) {
      (void)f.push(as_bytes(std::string_view(stream).substr(at, 1400)));
      for (;;) {
        auto r = RawMessage::frame(f, true);
        if (!r || r->need_more()) break;
        ++framed;
      }
    }
    benchmark::DoNotOptimize(framed);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}

void BM_ParseUri(benchmark::State& state) {
  for (auto _ : state) {
    auto u = Uri::parse("sip:alice@pc33.atlanta.example.com:5060;transport=udp;lr");
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseInvite);
BENCHMARK(BM_MemchrInvite);
BENCHMARK(BM_ParseOk);
BENCHMARK(BM_MemchrOk);
BENCHMARK(BM_ParseInviteToShared);
BENCHMARK(BM_FrameStream);
BENCHMARK(BM_ParseUri);

}  // namespace
