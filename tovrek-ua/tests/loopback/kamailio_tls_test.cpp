// kamailio as a registrar over TLS: a TLS account asks the host for its
// connection, the host connects, runs the TLS handshake against kamailio's
// openssl-made certificate and binds the connection, and the REGISTER that
// waited goes out on it at once and is saved.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/openssl.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_tls_registrar.hpp"
#include "testing/sockets.hpp"
#include "testing/source_paths.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

TEST(KamailioTls, TheWaitingRegisterGoesOutOnTheBoundConnectionAndIsSaved) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  TOVREK_REQUIRE_OPENSSL();
  OpensslCli cli;
  ASSERT_TRUE(cli.run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", cli.path("key.pem"), "-out", cli.path("cert.pem"), "-days", "1", "-subj",
                       "/CN=127.0.0.1"}))
      << cli.errors();
  cli.write("tls.cfg", kamailio_tls_settings(tovrek::testing::source_dir() + "/testing/peers/kamailio_tls_settings.cfg",
                                             cli.scratch().dir().string()));
  // Each start picks its TLS port afresh, as the runner does its UDP one.
  uint16_t tls_port = 0;
  Kamailio registrar{[&](uint16_t port) {
    tls_port = free_port(true);
    return kamailio_tls_registrar_config(port, tls_port, cli.path("tls.cfg"));
  }};
  ASSERT_TRUE(registrar.started() && registrar.wait_ready()) << registrar.output();

  std::array<uint8_t, 32> entropy{};
  entropy[0] = 12;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{agent};
  host.trust_tls(cli.path("cert.pem"));
  const SocketAddress server(IpAddress::v4({127, 0, 0, 1}), tls_port);
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@127.0.0.1:5061"));
  c.registrar = *core::Uri::parse("sip:example.com");
  c.destination = server;
  c.stream_protocol = core::Transport::Tls;
  const AccountId id = agent.add_account(std::move(c));
  ASSERT_TRUE(agent.registration_commands().register_account(id, host.now()));

  // A bind later than 10 s after the request would fail the REGISTER.
  std::optional<core::TransportId> link;
  size_t sent_before_bind = 0;
  auto registered = [&] {
    // kamailio may still be opening its TLS port: the host tries again on the next turn.
    if (!link && !events_of<event::TransportWanted>(host).empty()) {
      sent_before_bind = host.sent().size();
      link = host.connect_stream(server, core::Transport::Tls);
    }
    return !events_of<event::Registered>(host).empty() || !events_of<event::RegistrationFailed>(host).empty() ||
           !events_of<event::FlowFailed>(host).empty();
  };
  ASSERT_TRUE(host.run_until(registered, std::chrono::seconds(20))) << registrar.output();
  ASSERT_TRUE(link) << registrar.output();
  ASSERT_EQ(events_of<event::Registered>(host).size(), 1u) << registrar.output();

  const auto wanted = events_of<event::TransportWanted>(host);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].protocol, core::Transport::Tls);
  EXPECT_EQ(wanted[0].destination, server);
  EXPECT_EQ(wanted[0].request_bytes, 0u);
  EXPECT_EQ(wanted[0].limit_bytes, 0u);

  // The REGISTER is the first message after the bind, on the bound connection.
  const auto registers = host.sent_with("REGISTER ");
  ASSERT_FALSE(registers.empty());
  EXPECT_EQ(registers[0], sent_before_bind);
  EXPECT_TRUE(host.sent_text(registers[0]).starts_with("REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:"))
      << host.sent_text(registers[0]);
  EXPECT_EQ(agent.account(id)->transport, *link);
  EXPECT_NE(registrar.output().find("register proto=tls"), std::string::npos) << registrar.output();
}

}  // namespace
}  // namespace tovrek::ua
