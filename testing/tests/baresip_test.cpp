// The baresip runner against sockets and peers of the test's own: it
// sends a MESSAGE to its contact and prints one it takes, dials, answers
// and hangs up a call from sipp, and registers with kamailio's digest
// challenge.
#include "testing/peers/baresip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_registrar.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_call.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

using std::chrono::seconds;

// The first request of `method` that reaches `socket` within the limit.
std::string baresip_request_at(UdpSocket& socket, std::string_view method) {
  // One deadline covers the whole loop, so datagrams that do not match use up the ten seconds
  // instead of starting them again.
  Deadline deadline = Deadline::in(seconds(10));
  while (!deadline.passed()) {
    auto d = socket.receive(deadline.left());
    if (!d) break;
    std::string text(as_text(ByteSpan(d->data)));
    // The space after the method keeps a longer name with the same beginning from matching, and
    // responses, which start with "SIP/2.0", are passed over. When nothing matches in time the
    // result is empty, which the callers assert against.
    if (text.starts_with(std::string(method) + " ")) return text;
  }
  return {};
}

TEST(Baresip, AMessageGoesToTheCurrentContact) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  // The socket is bound before bob starts because its port goes into the contact bob is given;
  // whatever bob sends there arrives at this socket.
  UdpSocket alice;
  const std::string contact = "sip:alice@127.0.0.1:" + std::to_string(alice.port());
  Baresip bob({.aor = "sip:bob@example.com", .contacts = {contact}});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  bob.message("hello there");
  std::string m = baresip_request_at(alice, "MESSAGE");
  ASSERT_FALSE(m.empty()) << bob.output();
  EXPECT_TRUE(m.starts_with("MESSAGE " + contact + " SIP/2.0\r\n")) << m;
  // The tag differs from run to run, so the match stops right after "tag=". The leading line break
  // ties the match to the start of a header line.
  EXPECT_NE(m.find("\r\nFrom: <sip:bob@example.com>;tag="), std::string::npos) << m;
  EXPECT_NE(m.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << m;
  // The blank line before the text and the end of the datagram after it show that the body is
  // exactly what was given, with nothing added.
  EXPECT_TRUE(m.ends_with("\r\n\r\nhello there")) << m;
}

TEST(Baresip, AMessageItTakesIsAnsweredAndPrinted) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  Baresip bob({.aor = "sip:bob@example.com"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  UdpSocket alice;
  const std::string body = "hi bob";
  const std::string message = "MESSAGE sip:bob@" + bob.address() + " SIP/2.0\r\n" +
                              "Via: SIP/2.0/UDP " + to_string(alice.local()) + ";branch=z9hG4bKm1\r\n" +
                              "Max-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=a1\r\n"
                              "To: <sip:bob@example.com>\r\nCall-ID: m1@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n"
                              "Content-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  alice.send_to(loopback(bob.port()), as_bytes(message));
  auto answer = alice.receive(std::chrono::seconds(10));
  ASSERT_TRUE(answer) << bob.output();
  EXPECT_TRUE(as_text(ByteSpan(answer->data)).starts_with("SIP/2.0 200 ")) << as_text(ByteSpan(answer->data));
  // wait_for yields what follows the text it matched, here the body in the quotation marks baresip
  // prints around it.
  auto printed = bob.wait_for("sip:alice@example.com: ");
  ASSERT_TRUE(printed) << bob.output();
  EXPECT_EQ(*printed, "\"hi bob\"");
}

TEST(Baresip, DialSendsAnInviteWithAnAudioOffer) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  // Carol is a bare socket that never answers, so the call gets no further than the INVITE, which
  // is all this test looks at.
  UdpSocket carol;
  Baresip bob({.aor = "sip:bob@example.com"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  const std::string target = "sip:carol@127.0.0.1:" + std::to_string(carol.port());
  bob.dial(target);
  std::string invite = baresip_request_at(carol, "INVITE");
  ASSERT_FALSE(invite.empty()) << bob.output();
  EXPECT_TRUE(invite.starts_with("INVITE " + target + " SIP/2.0\r\n")) << invite;
  EXPECT_NE(invite.find("\r\nContent-Type: application/sdp\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\nm=audio "), std::string::npos) << invite;
  EXPECT_NE(invite.find("PCMU/8000"), std::string::npos) << invite;
  // The port is bob's own, so the INVITE must name the address at which bob himself can be
  // reached.
  EXPECT_NE(invite.find("@127.0.0.1:" + std::to_string(bob.port())), std::string::npos) << invite;
}

// sipp calls; bob answers by command and hangs up, and sipp takes the BYE.
TEST(Baresip, AnswersAndHangsUpByCommand) {
  if (!Baresip::available() || !Sipp::available()) GTEST_SKIP() << "baresip or sipp is not installed";
  // Manual mode leaves the call ringing until bob.answer(), so it is the command that answers it
  // and not baresip by itself.
  Baresip bob({.aor = "sip:bob@example.com", .answer_mode = "manual"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  Sipp carol(scenario::call_until_bye("sip:bob@" + bob.address()), free_udp_port(), {bob.address()});
  ASSERT_TRUE(carol.started());
  // Each wait holds back the next command until the call is in the state it needs: answer() once
  // the call has come in, hangup() once it is established.
  ASSERT_TRUE(bob.wait_for("Incoming call from: ")) << bob.output();
  bob.answer();
  auto peer = bob.wait_for("Call established: ");
  ASSERT_TRUE(peer) << bob.output();
  EXPECT_EQ(*peer, "sip:carol@example.com");
  bob.hangup();
  // sipp ends well only once the BYE came and was answered.
  EXPECT_EQ(carol.wait(10000), 0) << carol.output() << bob.output();
}

TEST(Baresip, RegistersThroughADigestChallenge) {
  if (!Baresip::available() || !Kamailio::available()) GTEST_SKIP() << "baresip or kamailio is not installed";
  // The configuration is a function of the port because the runner may have to start kamailio
  // again on another one. The password in it must be the one bob gets below, or the digest does
  // not match.
  Kamailio registrar([](uint16_t port) { return kamailio_registrar_config(port, "s3cret"); });
  ASSERT_TRUE(registrar.wait_ready()) << registrar.output();
  Baresip bob({.aor = "sip:bob@example.com", .registrar_port = registrar.port(), .password = "s3cret"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  // Being ready does not mean being registered, so the registration has its own wait. Both
  // programs' output is printed on failure, as either side may be the cause.
  EXPECT_TRUE(bob.wait_registered()) << bob.output() << registrar.output();
}

}  // namespace
}  // namespace tovrek::testing
