/*
 * Checks how a request inside an established dialog is turned into bytes, which hop it leaves on,
 * and which hop a later resend takes. The tests build a dialog with confirmed(), take the parts of
 * a request from next_request or ack_for, and hand them to write_in_dialog with a hop, an optional
 * template and an optional body. They then compare the message, the hop or the error text. The
 * whole-message comparisons include the Via branch, so they depend on the endpoint's seed and on
 * the write being the first one that endpoint makes.
 */
#include <gtest/gtest.h>

#include "build_fixture.hpp"
#include "dialog_fixture.hpp"
#include "tovrek-core/endpoint/dialog_request.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

std::string request_text_of(const RawMessage& m) { return std::string(as_text(m.bytes())); }

Hop request_udp_hop() { return Hop{address(kPeer), std::nullopt, kUdp, Transport::Udp}; }

// A confirmed UAC dialog behind one loose-routing proxy.
Dialog confirmed() {
  // The Record-Route entry carries "lr", so requests keep the Contact as their request URI and
  // name the proxy in Route. The temporary messages live until the end of this full expression, so
  // their views stay valid while new_uac reads them.
  return Dialog::new_uac(placed_invite().view(),
                         answer("200 OK", "rtag", {"Contact: <sip:bob@198.51.100.7>", "Record-Route: <sip:p.example;lr>"})
                             .view(),
                         false)
      .value();
}

TEST(WriteInDialog, AckWithoutTemplateCarriesItsAnswer) {
  Endpoint ep = seeded_endpoint();
  Dialog d = confirmed();
  // ack_for takes the number and the credentials from the INVITE it is given: CSeq 5 comes out as
  // "5 ACK", and the Authorization field is copied.
  auto parts = d.ack_for(placed_invite({"Authorization: Digest username=\"alice\""}).view()).value();
  // With a null template the body still goes out, as application/sdp; "v=0" and its line end make
  // the Content-Length 5.
  auto built = write_in_dialog(ep, parts, request_udp_hop(), nullptr, shared("v=0\r\n")).value();
  EXPECT_EQ(request_text_of(built.message),
            "ACK sip:bob@198.51.100.7 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa9d6e500293a88bd38cbe213d07ab71f;rport\r\n"
            "Route: <sip:p.example;lr>\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@a.example>;tag=ltag\r\n"
            "To: <sip:bob@b.example>;tag=rtag\r\n"
            "Call-ID: cid1\r\n"
            "CSeq: 5 ACK\r\n"
            "Authorization: Digest username=\"alice\"\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "v=0\r\n");
  EXPECT_EQ(built.hop, request_udp_hop());
  // write_in_dialog hands the message back and queues nothing, so sending it is left to the
  // caller.
  EXPECT_EQ(ep.pending_transmits(), 0u);
}

TEST(WriteInDialog, TemplateFieldsContactAndBody) {
  Endpoint ep = seeded_endpoint();
  Dialog d = confirmed();
  DialogRequestTemplate t(Method::Tag::Invite);
  t.contact("<sip:alice@192.0.2.1:5060>").header(KnownName::Subject, "again");
  t.max_forwards = 12;
  t.body("application/sdp", shared("v=0\r\n"));
  // The dialog took 5 from its INVITE, so next_request gives 6 here. The template's 12 replaces
  // the 70 that goes out when no template sets it.
  auto m = write_in_dialog(ep, d.next_request(Method::Tag::Invite).value(), request_udp_hop(), &t).value().message;
  EXPECT_EQ(request_text_of(m),
            "INVITE sip:bob@198.51.100.7 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa9d6e500293a88bd38cbe213d07ab71f;rport\r\n"
            "Route: <sip:p.example;lr>\r\n"
            "Max-Forwards: 12\r\n"
            "From: <sip:alice@a.example>;tag=ltag\r\n"
            "To: <sip:bob@b.example>;tag=rtag\r\n"
            "Call-ID: cid1\r\n"
            "CSeq: 6 INVITE\r\n"
            "Contact: <sip:alice@192.0.2.1:5060>\r\n"
            "Subject: again\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "v=0\r\n");
  EXPECT_EQ(m.count(KnownName::Contact), 1u);
  EXPECT_EQ(m.count(KnownName::Supported), 0u);  // nothing merged or added in a dialog

  // A body beside the template wins over its own; without a content type no body goes out.
  DialogRequestTemplate info(Method::Tag::Info);
  info.body_bytes = shared("ignored");
  auto bare = write_in_dialog(ep, d.next_request(Method::Tag::Info).value(), request_udp_hop(), &info, shared("x")).value();
  EXPECT_EQ(bare.message.body_text(), "");
  EXPECT_EQ(bare.message.count(KnownName::ContentType), 0u);
  // Only the content type differs between the two writes, so it alone decides whether "x" goes
  // out.
  info.content_type = "application/dtmf-relay";
  auto with = write_in_dialog(ep, d.next_request(Method::Tag::Info).value(), request_udp_hop(), &info, shared("x")).value();
  EXPECT_EQ(with.message.body_text(), "x");
  EXPECT_EQ(with.message.header(KnownName::ContentType), "application/dtmf-relay");
}

TEST(WriteInDialog, Refusals) {
  Endpoint ep = seeded_endpoint();
  Dialog d = confirmed();
  auto parts = d.next_request(Method::Tag::Bye).value();
  Hop gone = request_udp_hop();
  // 42 is not the id of a transport this endpoint holds, so the write fails before it yields a
  // message.
  gone.transport = 42;
  EXPECT_EQ(to_string(write_in_dialog(ep, parts, gone).error()), "no such transport");
  DialogRequestTemplate t(Method::Tag::Bye);
  // The CSeq value belongs to the dialog's parts. A template that names the field is refused with
  // an error, so it cannot override the dialog's numbering.
  t.header(KnownName::CSeq, "1 BYE");
  EXPECT_EQ(to_string(write_in_dialog(ep, parts, request_udp_hop(), &t).error()),
            "cannot build the request: CSeq is written here and is not taken by name");
  EXPECT_EQ(ep.pending_transmits(), 0u);
}

// A BYE template with one long filler field. 2000 bytes push the request over the datagram limit,
// while the same BYE without the filler fits.
DialogRequestTemplate padded(size_t bytes) {
  DialogRequestTemplate t(Method::Tag::Bye);
  t.header(HeaderName::other("X-Pad"), std::string(bytes, 'p'));
  return t;
}

TEST(WriteInDialog, AnOversizeRequestMovesToAStream) {
  Endpoint ep = seeded_endpoint({}, true);
  Dialog d = confirmed();
  DialogRequestTemplate t = padded(2000);
  // The caller asks for UDP but gets a TCP hop to the same address back. The message has to go out
  // on built.hop, since its Via already names TCP and that transport's own port, 40000.
  auto built = write_in_dialog(ep, d.next_request(Method::Tag::Bye).value(), request_udp_hop(), &t).value();
  EXPECT_EQ(built.hop, (Hop{address(kPeer), std::nullopt, kTcp, Transport::Tcp}));
  EXPECT_EQ(built.message.header(KnownName::Via),
            "SIP/2.0/TCP 192.0.2.1:40000;branch=z9hG4bKa9d6e500293a88bd38cbe213d07ab71f;rport");
  EXPECT_EQ(built.message.header(KnownName::CallId), "cid1");  // full form on the stream

  Endpoint lonely = seeded_endpoint();
  // With no stream transport to move to, the write is refused, and the endpoint also queues an
  // event asking for one, which the caller gets from poll_event.
  auto refused = write_in_dialog(lonely, d.next_request(Method::Tag::Bye).value(), request_udp_hop(), &t);
  EXPECT_EQ(to_string(refused.error()), "too large for a datagram and no stream transport is open");
  auto e = lonely.poll_event();
  ASSERT_TRUE(e);
  EXPECT_NE(e->get<endpoint_event::TransportWanted>(), nullptr);
}

TEST(HopForResend, KeepsABoundHopElseFallsBack) {
  Endpoint ep = seeded_endpoint();
  Dialog d = confirmed();
  auto small = write_in_dialog(ep, d.next_request(Method::Tag::Bye).value(), request_udp_hop()).value().message;
  Hop tls{address("198.51.100.7:5061"), std::nullopt, kTls, Transport::Tls};
  // The first hop's transport is still held, so that hop is returned as it is and the fallback is
  // not used.
  EXPECT_EQ(hop_for_resend(ep, tls, request_udp_hop(), small), tls);
  // No transport has the id 77, so the fallback is used; the small BYE fits a datagram and the UDP
  // hop stays unchanged.
  Hop gone{address(kPeer), std::nullopt, 77, Transport::Tcp};
  EXPECT_EQ(hop_for_resend(ep, gone, request_udp_hop(), small), request_udp_hop());

  DialogRequestTemplate t = padded(2000);
  Endpoint streams = seeded_endpoint({}, true);
  // Written for TLS, the large message keeps its hop here; the size matters only when a resend
  // falls back to UDP.
  auto big = write_in_dialog(streams, d.next_request(Method::Tag::Bye).value(), tls, &t).value().message;
  EXPECT_EQ(hop_for_resend(streams, gone, request_udp_hop(), big), (Hop{address(kPeer), std::nullopt, kTcp, Transport::Tcp}));
  // The size rule holds for resends too: the endpoint with an open stream moves the large message
  // to TCP, the one without has no usable hop and returns nullopt.
  EXPECT_EQ(hop_for_resend(ep, gone, request_udp_hop(), big), std::nullopt);
}

}  // namespace
}  // namespace tovrek::core
