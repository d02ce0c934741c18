// The short tortuous INVITE of RFC 4475 section 3.1.1.1, read by every
// header reader: folding, compact names, odd spacing and escaped quotes.
#include <gtest/gtest.h>

#include "message_fixture.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

const std::string kTortureSdp =
    "v=0\r\n"
    "o=mhandley 29739 7272939 IN IP4 192.0.2.3\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.4\r\n"
    "t=0 0\r\n"
    "m=audio 49217 RTP/AVP 0 12\r\n"
    "m=video 3227 RTP/AVP 31\r\n"
    "a=rtpmap:31 LPC\r\n";

const std::string kWsinv =
    "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\r\n"
    "TO :\r\n"
    " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
    "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n"
    "  ;\r\n"
    "  tag = 98asjd8\r\n"
    "MaX-fOrWaRdS: 0068\r\n"
    "Call-ID: wsinv.ndaksdj@192.0.2.1\r\n"
    "Content-Length   : 150\r\n"
    "cseq: 0009\r\n"
    "  INVITE\r\n"
    "Via  : SIP  /   2.0\r\n"
    " /UDP\r\n"
    "    192.0.2.2;branch=390skdjuw\r\n"
    "s :\r\n"
    "NewFangledHeader:   newfangled value\r\n"
    " continued newfangled value\r\n"
    "UnknownHeaderWithUnusualValue: ;;,,;;,;\r\n"
    "Content-Type: application/sdp\r\n"
    "Route:\r\n"
    " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\r\n"
    "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\r\n"
    "  branch  =   z9hG4bK9ikj8  ,\r\n"
    " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n"
    " z9hG4bK30239\r\n"
    "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\r\n"
    "      newvalue ;\r\n"
    "  secondparam ; q = 0.33\r\n"
    "\r\n" +
    kTortureSdp;

RawMessage wsinv() {
  std::vector<HeaderSpan> index;
  auto v = RawMessage::parse(as_bytes(kWsinv), index, true, MessageLimits::defaults());
  return RawMessage::to_shared(v.value());
}

TEST(Torture, ShortTortuousInviteReads) {
  ASSERT_EQ(kTortureSdp.size(), 150u);
  auto m = wsinv();
  ASSERT_TRUE(m.check_request().has_value()) << to_string(m.check_request().error());
  EXPECT_EQ(m.call_id().value(), "wsinv.ndaksdj@192.0.2.1");
  auto cseq = m.cseq().value();
  EXPECT_EQ(cseq.number, 9u);
  EXPECT_EQ(cseq.method, Method(Method::Tag::Invite));
  EXPECT_EQ(m.max_forwards()->value, 68u);
  EXPECT_EQ(m.to_header()->tag()->view(), "1918181833n");
  EXPECT_EQ(m.to_header()->addr_spec(), "sip:vivekg@chair-dnrc.example.com");
  auto from = m.from_header().value();
  EXPECT_EQ(from.display_name().value(), "J Rosenberg \\\"");
  EXPECT_EQ(from.tag()->view(), "98asjd8");

  HeaderValues vias = m.header_values(KnownName::Via);
  std::vector<std::string> seen;
  while (auto e = vias.next()) {
    auto v = Via::parse(*e).value();
    seen.push_back(std::string(v.transport) + " " + std::string(v.sent_by.host.name.empty() ? "ip" : v.sent_by.host.name) +
                   " " + std::string(v.branch()->view()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"UDP ip 390skdjuw", "TCP spindle.example.com z9hG4bK9ikj8",
                                            "UDP ip z9hG4bK30239"}));

  auto contacts = m.contacts().value();
  auto c = contacts.next()->value();
  EXPECT_EQ(c.display_name().value(), "Quoted string \"\"");
  EXPECT_EQ(c.qvalue()->value(), 330);
  EXPECT_FALSE(contacts.next().has_value());
  EXPECT_EQ(m.header(KnownName::Subject).value(), "");
  EXPECT_TRUE(m.content_type()->is("application", "sdp"));
  RouteUris routes(m.header(KnownName::Route).value());
  EXPECT_EQ(routes.next()->value().text(), "sip:services.example.com;lr;unknownwith=value;unknown-no-value");
}

TEST(Torture, AnswerAndRewriteOfTheTortuousInvite) {
  auto m = wsinv();
  // The To already carries a tag, so the answer keeps it.
  auto ringing = build_response(m, ResponseTemplate(StatusCode(180)), "x1").value();
  EXPECT_EQ(ringing.to_header()->tag()->view(), "1918181833n");
  EXPECT_EQ(ringing.count(KnownName::Via), 2u);
  EXPECT_TRUE(ringing.cseq().has_value());
  // Folded fields come out on one line each, and the result reads as before.
  auto compact = m.compact({}).value();
  EXPECT_TRUE(compact.check_request().has_value());
  EXPECT_EQ(compact.body_text(), kTortureSdp);
  EXPECT_NE(std::string(as_text(compact.bytes())).find("NewFangledHeader:newfangled value continued newfangled value\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tovrek::core
