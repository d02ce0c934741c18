// Against real peers: coturn's turnserver, run as a plain STUN server on
// loopback, answers a Binding transaction; tshark dissects what we write.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/pcap.hpp"
#include "testing/peers/coturn.hpp"
#include "testing/peers/tshark.hpp"
#include "testing/sockets.hpp"
#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/transaction.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::tid;

using tovrek::testing::Coturn;
using tovrek::testing::UdpSocket;

#ifdef TOVREK_TURNSERVER
TEST(Coturn, BindingTransactionYieldsTheMappedAddress) {
  Coturn server{Coturn::StunOnly{}};
  ASSERT_TRUE(server.ready()) << server.log();

  UdpSocket client;
  sockaddr_in to = tovrek::testing::to_sockaddr(tovrek::testing::loopback(server.port));

  // A short RTO and many sends: a datagram may still be lost on a loaded machine.
  StunTransaction t(Duration::from_millis(100), 40, 4, true);
  auto started = std::chrono::steady_clock::now();
  auto now = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return Instant::from_millis(static_cast<uint64_t>(ms.count()));
  };
  auto send = [&] {
    ::sendto(client.fd(), t.request.data(), t.request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  ASSERT_EQ(t.start(tid(0x3c), now()).kind, TransactionStep::Kind::Retransmit);
  send();
  std::optional<SocketAddress> mapped;
  while (!mapped && t.state == StunTransaction::State::Running) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      uint8_t buf[1500];
      ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        TransactionOutcome o = t.receive(ByteSpan(buf, static_cast<size_t>(n)));
        ASSERT_NE(o.kind, TransactionOutcome::Kind::Failed);
        if (o.kind == TransactionOutcome::Kind::Mapped) mapped = o.mapped;
      }
    }
    TransactionStep s = t.handle_timeout(now());
    if (s.kind == TransactionStep::Kind::Retransmit) send();
  }
  ASSERT_TRUE(mapped) << "no answer from turnserver";
  EXPECT_EQ(to_string(*mapped), "127.0.0.1:" + std::to_string(client.port()));
  EXPECT_EQ(t.mapped_address, mapped);
}
#else
TEST(Coturn, BindingTransactionYieldsTheMappedAddress) { GTEST_SKIP() << "turnserver not found"; }
#endif

#ifdef TOVREK_TSHARK
TEST(Tshark, DissectsOurMessagesWithoutWarnings) {
  std::vector<Bytes> messages;
  StunTransaction probe;
  messages.push_back(probe.build_request(tid(1)));
  IceCredentials remote = *IceCredentials::parse_local("ReMo", "remotepasswordremotepass");
  messages.push_back(*build_check_request(tid(2), remote, "LoCa", 0x6e0001ff, true, true, 0x1122334455667788));
  messages.push_back(*build_check_request(tid(3), remote, "LoCa", 1, false, false, 7));
  messages.push_back(*build_keepalive_indication(tid(4)));

  auto request = StunMessage::parse_whole(messages[1]);
  ASSERT_TRUE(request);
  messages.push_back(*build_binding_success(*request, *SocketAddress::parse("192.0.2.1:32853"), remote.pwd.span(), false));
  messages.push_back(
      *build_binding_success(*request, *SocketAddress::parse("[2001:db8::7]:4000"), remote.pwd.span(), true));
  messages.push_back(*build_binding_error(*request, 487, "role conflict", remote.pwd.span(), false));
  messages.push_back(*build_auth_error(*request));
  StunWriter unknown(StunClass::ErrorResponse, kMethodBinding, tid(5));
  std::array<uint16_t, 3> types{0x7001, 0x7002, 0x7003};
  ASSERT_TRUE(unknown.add_error_code(420, "unknown attribute"));
  ASSERT_TRUE(unknown.add_unknown_attributes(types));
  ASSERT_TRUE(unknown.finish_fingerprint());
  messages.push_back(unknown.take());

  // Raw IPv4 (no link layer), each from 192.0.2.1:40000 to 192.0.2.2:3478.
  tovrek::testing::PcapWriter capture(tovrek::testing::PcapWriter::Link::RawIp);
  uint64_t second = 1;
  for (const Bytes& d : messages)
    capture.udp(*SocketAddress::parse("192.0.2.1:40000"), *SocketAddress::parse("192.0.2.2:3478"), d,
                second++ * 1'000'000);
  tovrek::testing::Tshark tshark;
  auto dissected = tshark.read(capture, {"-n", "-V"});
  std::string text = dissected.out + dissected.err;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  EXPECT_EQ(text.find("Expert Info (Warn"), std::string::npos) << text;
  EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Request"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Success Response"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Error Response"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Indication"), std::string::npos) << text;
  EXPECT_NE(text.find("XOR-MAPPED-ADDRESS: 192.0.2.1:32853"), std::string::npos) << text;
  EXPECT_NE(text.find("MESSAGE-INTEGRITY-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("USE-CANDIDATE"), std::string::npos) << text;
  EXPECT_NE(text.find("ICE-CONTROLLING"), std::string::npos) << text;
  EXPECT_NE(text.find("UNKNOWN-ATTRIBUTES"), std::string::npos) << text;
}
#else
TEST(Tshark, DissectsOurMessagesWithoutWarnings) { GTEST_SKIP() << "tshark not found"; }
#endif

}  // namespace
}  // namespace tovrek::nat
