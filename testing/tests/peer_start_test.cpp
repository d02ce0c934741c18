// The peers' runners when the port they were given is taken before the peer
// binds it: the peer is started again on a fresh port, answers there, and
// the test's output says which port and attempt it was.
#include "testing/peers/peer_start.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/peers/kamailio.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

// The status line of the answer to an OPTIONS sent to 127.0.0.1:port.
std::string options_answer(uint16_t port) {
  UdpSocket socket;
  const std::string request = "OPTIONS sip:peer@127.0.0.1:" + std::to_string(port) +
                              " SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(socket.port()) +
                              ";branch=z9hG4bKpeerstart\r\n"
                              "From: <sip:test@127.0.0.1>;tag=1\r\n"
                              "To: <sip:peer@127.0.0.1>\r\n"
                              "Call-ID: peer-start@127.0.0.1\r\n"
                              "CSeq: 1 OPTIONS\r\n"
                              "Max-Forwards: 70\r\n"
                              "Content-Length: 0\r\n\r\n";
  socket.send_to(loopback(port), as_bytes(request));
  auto answer = socket.receive(std::chrono::seconds(30));
  if (!answer) return {};
  std::string text(as_text(ByteSpan(answer->data)));
  return text.substr(0, text.find("\r\n"));
}

TEST(PeerStart, SippWhosePortIsTakenStartsAgainOnAnotherAndSaysSo) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  UdpSocket holder;
  ::testing::internal::CaptureStderr();
  Sipp sipp(scenario::file("options", scenario::recv("OPTIONS") +
                                          scenario::send({.status = "200 OK", .tag = false, .contact = false})),
            holder.port());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sipp.wait_ready()) << said << sipp.output();
  EXPECT_NE(sipp.port(), holder.port());
  EXPECT_EQ(said, "sipp: could not bind port " + std::to_string(holder.port()) +
                      ": another program took it (attempt 1 of 3); starting it again on port " +
                      std::to_string(sipp.port()) + "\nsipp: ready on port " + std::to_string(sipp.port()) +
                      " (attempt 2 of 3)\n");
  EXPECT_EQ(options_answer(sipp.port()), "SIP/2.0 200 OK");
  EXPECT_EQ(sipp.wait(30000), 0) << sipp.output();
}

// SIPp binds its SIP port, then the RTP echo's audio port and the video
// port two above it: another program holding the video port ends that
// start, and SIPp starts again with fresh media ports.
TEST(PeerStart, SippWhoseEchoPortIsTakenStartsAgainOnFreshMediaPorts) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The holder takes the video port; the audio port two below it is free.
  std::optional<UdpSocket> video;
  uint16_t given = 0;
  for (int n = 0; n < 64 && given == 0; ++n) {
    video.emplace();
    if (video->port() > 1026 && !port_taken(static_cast<uint16_t>(video->port() - 2)))
      given = static_cast<uint16_t>(video->port() - 2);
  }
  ASSERT_NE(given, 0);
  ::testing::internal::CaptureStderr();
  Sipp sipp(scenario::file("options", scenario::recv("OPTIONS") +
                                          scenario::send({.status = "200 OK", .tag = false, .contact = false})),
            free_udp_port(), {"-mp", std::to_string(given), "-rtp_echo"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sipp.wait_ready()) << said << sipp.output();
  EXPECT_NE(sipp.media_port(), given);
  EXPECT_TRUE(port_taken(sipp.media_port()));
  EXPECT_NE(said.find("(attempt 2 of 3)"), std::string::npos) << said;
  EXPECT_EQ(options_answer(sipp.port()), "SIP/2.0 200 OK");
  EXPECT_EQ(sipp.wait(30000), 0) << sipp.output();
}

TEST(PeerStart, KamailioThatCouldNotBindStartsAgainOnAnotherAndSaysSo) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  UdpSocket holder;
  int configs = 0;
  // The first configuration names the port the holder has: the bind fails
  // as it does when another program takes the picked port first.
  Kamailio kamailio([&](uint16_t port) {
    return Kamailio::config_head(++configs == 1 ? holder.port() : port) +
           "loadmodule \"sl.so\"\n"
           "request_route {\n"
           "  sl_send_reply(\"200\", \"OK\");\n"
           "}\n";
  });
  const uint16_t picked = kamailio.port();
  ::testing::internal::CaptureStderr();
  const bool ready = kamailio.wait_ready();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ready) << said << kamailio.output();
  EXPECT_EQ(configs, 2);
  EXPECT_NE(kamailio.port(), picked);
  EXPECT_EQ(said, "kamailio: ended before it was ready on port " + std::to_string(picked) +
                      " (attempt 1 of 3); starting it again on port " + std::to_string(kamailio.port()) +
                      "\nkamailio: ready on port " + std::to_string(kamailio.port()) + " (attempt 2 of 3)\n");
  EXPECT_EQ(options_answer(kamailio.port()), "SIP/2.0 200 OK");
}

}  // namespace
}  // namespace tovrek::testing
