// Writing a typical INVITE with an SDP body through the message writer
// (which includes the strict read-back), and building a 180 answer to it.
#include <benchmark/benchmark.h>

#include <string>

#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/message/writer.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::core;

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n";

OutgoingRequest invite() {
  OutgoingRequest r;
  r.method = Method::Tag::Invite;
  r.request_uri = "sip:bob@biloxi.example.com";
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Via, "SIP/2.0/UDP 192.0.2.101:5060;branch=z9hG4bK74bf9;rport"));
  r.max_forwards(70);
  r.entries.push_back(HeaderEntry::borrowed(KnownName::From, "Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::To, "Bob <sip:bob@biloxi.example.com>"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, "3848276298220188511@atlanta.example.com"));
  r.entries.push_back({KnownName::CSeq, CSeqValue{1, Method::Tag::Invite}});
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Contact, "<sip:alice@192.0.2.101:5060;ob>"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Allow, "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Supported, "timer, 100rel, replaces"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::UserAgent, "tovrek"));
  r.content_type = "application/sdp";
  r.body.assign(kSdp.begin(), kSdp.end());
  return r;
}

void BM_WriteInvite(benchmark::State& state) {
  const OutgoingRequest base = invite();
  for (auto _ : state) {
    auto m = write_request(base);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_WriteInvite);

void BM_BuildRinging(benchmark::State& state) {
  const RawMessage request = write_request(invite()).value();
  const ResponseTemplate ringing(StatusCode(180));
  for (auto _ : state) {
    auto m = build_response(request, ringing, "8321234356");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildRinging);

void BM_CompactInvite(benchmark::State& state) {
  const RawMessage request = write_request(invite()).value();
  for (auto _ : state) {
    auto m = request.compact({});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CompactInvite);

}  // namespace
