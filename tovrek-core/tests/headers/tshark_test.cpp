// Messages this stack writes, read by a SIP parser no one here wrote:
// Wireshark's dissector, over a one-packet UDP capture.
// The dissector must decode the fields we wrote and raise no expert
// information (malformed packets and protocol warnings are expert items).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "../tshark_fixture.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/message/writer.hpp"
#include "tovrek-core/multipart.hpp"

namespace tovrek::core {
namespace {

using testing::dissect;
using testing::kTshark;
using testing::no_expert_items;

OutgoingRequest invite_with_sdp() {
  static const std::string sdp =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=-\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n"
      "m=audio 49172 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  OutgoingRequest r;
  r.method = Method::Tag::Invite;
  r.request_uri = "sip:bob@biloxi.example";
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Via, "SIP/2.0/UDP 192.0.2.101:5060;branch=z9hG4bK74bf9;rport"));
  r.max_forwards(70);
  r.entries.push_back(HeaderEntry::borrowed(KnownName::From, "\"Alice \\\"A\\\"\" <sip:alice@atlanta.example>;tag=9fxced76sl"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::To, "Bob <sip:bob@biloxi.example>"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, "3848276298220188511@atlanta.example"));
  r.entries.push_back({KnownName::CSeq, CSeqValue{4711, Method::Tag::Invite}});
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Contact, "<sip:alice@192.0.2.101:5060;ob>"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Supported, "timer, 100rel"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Authorization,
                                            "Digest username=\"alice\", realm=\"atlanta.example\", nonce=\"abc\", "
                                            "uri=\"sip:bob@biloxi.example\", response=\"0123456789abcdef0123456789abcdef\""));
  r.content_type = "application/sdp";
  r.body.assign(sdp.begin(), sdp.end());
  return r;
}

TEST(Tshark, ReadsAWrittenInvite) {
  if (kTshark == nullptr) GTEST_SKIP() << "tshark is not installed";
  auto m = write_request(invite_with_sdp()).value();
  auto d = dissect(m, "-e sip.Method -e sip.r-uri -e sip.Call-ID -e sip.CSeq.seq -e sip.CSeq.method -e sip.from.tag "
                   "-e sip.Content-Length -e sdp.media.port");
  EXPECT_EQ(d.fields, "INVITE|sip:bob@biloxi.example|3848276298220188511@atlanta.example|4711|INVITE|9fxced76sl|"
                      + std::to_string(m.body_bytes().size()) + "|49172\n");
  EXPECT_TRUE(no_expert_items(d.expert)) << d.expert;
}

TEST(Tshark, ReadsAResponseAndACompactRewrite) {
  if (kTshark == nullptr) GTEST_SKIP() << "tshark is not installed";
  auto request = write_request(invite_with_sdp()).value();
  auto ringing = build_response(request, ResponseTemplate(StatusCode(180)).contact("<sip:bob@192.0.2.4>"), "8321234356")
                     .value();
  auto d = dissect(ringing, "-e sip.Status-Code -e sip.to.tag -e sip.CSeq.seq -e sip.Content-Length");
  EXPECT_EQ(d.fields, "180|8321234356|4711|0\n");
  EXPECT_TRUE(no_expert_items(d.expert)) << d.expert;

  auto compact = request.compact({}).value();
  auto c = dissect(compact, "-e sip.Method -e sip.Call-ID -e sip.from.tag -e sip.Content-Length");
  EXPECT_EQ(c.fields, "INVITE|3848276298220188511@atlanta.example|9fxced76sl|" +
                          std::to_string(compact.body_bytes().size()) + "\n");
  EXPECT_TRUE(no_expert_items(c.expert)) << c.expert;
}

TEST(Tshark, ReadsAMultipartBody) {
  if (kTshark == nullptr) GTEST_SKIP() << "tshark is not installed";
  MultipartBuilder b;
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<recording xmlns='urn:ietf:params:xml:ns:recording:1'/>";
  b.part(PartSpec{"application/sdp", Bytes(sdp.begin(), sdp.end()), std::nullopt, std::nullopt})
      .part(PartSpec{"application/rs-metadata+xml", Bytes(xml.begin(), xml.end()), "recording-session", std::nullopt});
  auto w = b.write().value();
  auto r = invite_with_sdp();
  r.content_type = w.content_type;
  r.body = w.body;
  auto m = write_request(std::move(r)).value();
  auto d = dissect(m, "-e sip.Method -e sdp.media.port");
  EXPECT_EQ(d.fields, "INVITE|5004\n");
  EXPECT_TRUE(no_expert_items(d.expert)) << d.expert;
}

}  // namespace
}  // namespace tovrek::core
