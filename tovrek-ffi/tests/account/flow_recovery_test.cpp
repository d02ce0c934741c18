// Accounts on connections of their own, through the exports, when the
// connection ends: against kamailio as a registrar over TCP, TLS and WSS
// that relays calls over the connection each binding came on, the account
// registers again on the new connection, so a call from SIPp through the
// registrar reaches the stack; against a server that closes every
// connection at once, the stack neither dials nor registers in a storm.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback/host.hpp"
#include "testing/openssl.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_flow_registrar.hpp"
#include "testing/peers/kamailio_tls_registrar.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_call.hpp"
#include "testing/sockets.hpp"
#include "testing/source_paths.hpp"
#include "testing/tcp_script.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/stack_driver.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountTexts;
using testing::last_error_text;
using testing::StackDriver;
using tovrek::testing::LoopbackHost;

// How the account's connection ends.
enum class FlowEnding { HostCloses, HostReportsFailure, NoPong, ServerCloses };

struct FlowCase {
  const char* name;
  core::Transport protocol;
  FlowEnding ending;
};

size_t registered_count(const StackDriver& stack) {
  size_t n = 0;
  for (const auto& e : stack.events_of(TOVREK_EVENT_KIND_REGISTRATION_CHANGED))
    n += e.registration.state == TOVREK_REGISTRATION_STATE_REGISTERED;
  return n;
}

// One account of a fresh stack on its own connection to `server`, the host
// opening a connection each time the stack asks (kind 18).
class ConnectedAccount {
 public:
  ConnectedAccount(const std::string& user, core::Transport protocol, const SocketAddress& server,
                   const std::string& certificate)
      : host_(stack_), protocol_(protocol), server_(server) {
    if (!certificate.empty()) host_.trust_tls(certificate);
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts_, c, aor, "sip:" + user + "@example.com");
    ACCOUNT_TEXT(texts_, c, registrar, "sip:example.com");
    ACCOUNT_TEXT(texts_, c, contact, "sip:" + user + "@127.0.0.1:" + std::to_string(host_.local().port()));
    ACCOUNT_TEXT(texts_, c, registrar_address, to_string(server));
    c.stream_protocol = static_cast<uint32_t>(protocol) + 1;
    c.expires_seconds = 300;
    EXPECT_EQ(tovrek_account_add(stack_.stack, &c, &account_), TOVREK_STATUS_OK) << last_error_text();
  }

  // Turns the host until `done` holds, answering every kind 18 with a new
  // connection (one refused while the server still opens its port is tried
  // again on the next turn).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return host_.run_until(
        [&] {
          while (links_.size() < stack_.events_of(TOVREK_EVENT_KIND_TRANSPORT_WANTED).size()) {
            auto link = host_.connect_stream(server_, protocol_);
            if (!link) break;
            links_.push_back(*link);
          }
          return done();
        },
        limit);
  }
  uint32_t state() const {
    uint32_t state = 0;
    EXPECT_EQ(tovrek_account_registration_state(stack_.stack, account_, &state), TOVREK_STATUS_OK);
    return state;
  }
  uint64_t now_ms() const { return StackDriver::ms(host_.now()); }

  StackDriver stack_;
  LoopbackHost host_;
  TovrekHandle account_ = TOVREK_HANDLE_NONE;
  std::vector<core::TransportId> links_;

 private:
  AccountTexts texts_;
  core::Transport protocol_;
  SocketAddress server_;
};

class FlowRecoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tovrek::testing::Kamailio::available() || !tovrek::testing::Sipp::available() ||
        !tovrek::testing::OpensslCli::available())
      return;
    cli_ = std::make_unique<tovrek::testing::OpensslCli>();
    ASSERT_TRUE(cli_->run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", cli_->path("key.pem"), "-out", cli_->path("cert.pem"), "-days", "1", "-subj",
                           "/CN=127.0.0.1"}))
        << cli_->errors();
    cli_->write("tls.cfg", tovrek::testing::kamailio_tls_settings(
                               tovrek::testing::source_dir() + "/testing/peers/kamailio_tls_settings.cfg",
                               cli_->scratch().dir().string()));
    // Each start picks its stream ports afresh, as the runner does its UDP one.
    registrar_ = std::make_unique<tovrek::testing::Kamailio>([](uint16_t port) {
      tcp_port_ = tovrek::testing::free_port(true);
      tls_port_ = tovrek::testing::free_port(true);
      return tovrek::testing::kamailio_flow_registrar_config(port, tcp_port_, tls_port_, cli_->path("tls.cfg"));
    });
    ASSERT_TRUE(registrar_->started() && registrar_->wait_ready()) << registrar_->output();
  }
  static void TearDownTestSuite() {
    registrar_.reset();
    cli_.reset();
  }
  void SetUp() override {
    if (!registrar_) GTEST_SKIP() << "kamailio, sipp or openssl is not installed";
  }

  void ends_and_recovers(const FlowCase& c, const std::string& user);
  static SocketAddress server_for(core::Transport protocol) {
    const bool tls = protocol == core::Transport::Tls || protocol == core::Transport::Wss;
    return tovrek::testing::loopback(tls ? tls_port_ : tcp_port_);
  }

  static inline std::unique_ptr<tovrek::testing::OpensslCli> cli_;
  static inline std::unique_ptr<tovrek::testing::Kamailio> registrar_;
  static inline uint16_t tcp_port_ = 0;
  static inline uint16_t tls_port_ = 0;
};

// Registers `user` over `c.protocol`, ends its connection the case's way,
// and waits for the REGISTER on the next connection and a call through the
// registrar.
void FlowRecoveryTest::ends_and_recovers(const FlowCase& c, const std::string& user) {
  ConnectedAccount a(user, c.protocol, server_for(c.protocol), cli_->path("cert.pem"));
  ASSERT_EQ(tovrek_account_register(a.stack_.stack, a.account_, a.now_ms()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(a.run_until([&] { return registered_count(a.stack_) == 1; })) << registrar_->output();
  ASSERT_EQ(a.links_.size(), 1u);
  const core::TransportId first = a.links_[0];
  // The connection lives a while, as they do: its loss is asked about at once.
  a.host_.skip(Duration::from_secs(20));
  ASSERT_TRUE(a.run_until([] { return true; }));

  auto told_failed = [&] { return !a.stack_.events_of(TOVREK_EVENT_KIND_TRANSPORT_FAILED).empty(); };
  switch (c.ending) {
    case FlowEnding::HostCloses:
      a.host_.drop_stream(first);
      ASSERT_EQ(tovrek_stack_stream_closed(a.stack_.stack, first, a.now_ms()), TOVREK_STATUS_OK);
      break;
    case FlowEnding::HostReportsFailure:
      a.host_.drop_stream(first);
      ASSERT_EQ(tovrek_stack_transport_failed(a.stack_.stack, first, TOVREK_TRANSPORT_ERROR_RESET, a.now_ms()),
                TOVREK_STATUS_OK);
      break;
    case FlowEnding::NoPong:
      // Nothing more arrives from the server: the ping 25 s after the last
      // frame goes unanswered, and the link ends 10 s later.
      a.host_.mute_stream(first);
      a.host_.skip(Duration::from_secs(6));
      ASSERT_TRUE(a.run_until([] { return true; }));
      a.host_.skip(Duration::from_secs(11));
      ASSERT_TRUE(a.run_until(told_failed));
      a.host_.drop_stream(first);
      break;
    case FlowEnding::ServerCloses: {
      static constexpr uint8_t kClose[] = {0x88, 0x02, 0x03, 0xE8};  // code 1000
      ASSERT_EQ(tovrek_stack_receive_stream(a.stack_.stack, first, kClose, sizeof kClose, a.now_ms()),
                TOVREK_STATUS_OK);
      ASSERT_TRUE(a.run_until(told_failed));
      a.host_.drop_stream(first);
      break;
    }
  }

  // The account is registering until its REGISTER on the next connection is answered.
  EXPECT_TRUE(a.run_until([&] { return registered_count(a.stack_) == 2; }))
      << "state " << a.state() << "\n" << registrar_->output();
  EXPECT_EQ(a.state(), TOVREK_REGISTRATION_STATE_REGISTERED);
  EXPECT_EQ(a.links_.size(), 2u);
  EXPECT_TRUE(a.links_.size() == 2 && std::any_of(a.stack_.sent.begin(), a.stack_.sent.end(), [&](const auto& s) {
                return s.transport == a.links_[1];
              }));

  tovrek::testing::Sipp caller(tovrek::testing::scenario::call_refused("sip:" + user + "@example.com", 486),
                               tovrek::testing::free_udp_port(), {"127.0.0.1:" + std::to_string(registrar_->port())});
  ASSERT_TRUE(caller.started());
  std::optional<TovrekHandle> call;
  int status = -1;
  ASSERT_TRUE(a.run_until([&] {
    auto incoming = a.stack_.events_of(TOVREK_EVENT_KIND_INCOMING_CALL);
    if (!call && !incoming.empty()) {
      call = incoming[0].call;
      EXPECT_EQ(tovrek_call_reject(a.stack_.stack, *call, 486, a.now_ms()), TOVREK_STATUS_OK) << last_error_text();
    }
    return caller.ended(status);
  })) << caller.output() << registrar_->output();
  EXPECT_TRUE(call) << registrar_->output();
  EXPECT_EQ(status, 0) << caller.output();
}

// A registered account whose connection ends, each way it can: a REGISTER
// on the next connection, and the registrar's call reaches the stack.
TEST_F(FlowRecoveryTest, ARegisteredAccountRegistersAgainOnItsNextConnectionAndIsCalled) {
  const std::array<FlowCase, 8> cases{{
      {"tcp, closed by the host", core::Transport::Tcp, FlowEnding::HostCloses},
      {"tcp, failed", core::Transport::Tcp, FlowEnding::HostReportsFailure},
      {"tls, closed by the host", core::Transport::Tls, FlowEnding::HostCloses},
      {"tls, failed", core::Transport::Tls, FlowEnding::HostReportsFailure},
      {"wss, closed by the host", core::Transport::Wss, FlowEnding::HostCloses},
      {"wss, failed", core::Transport::Wss, FlowEnding::HostReportsFailure},
      {"wss, no pong", core::Transport::Wss, FlowEnding::NoPong},
      {"wss, closed by the server", core::Transport::Wss, FlowEnding::ServerCloses},
  }};
  int n = 0;
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ends_and_recovers(c, "user" + std::to_string(++n));
  }
}

// A server that takes every connection and closes it at once, for a minute
// of the stack's time: the connection is asked for at most once per ten
// seconds, and REGISTERs go only as the retry ladder allows.
TEST(FlowStorm, AServerThatDropsEveryConnectionIsNeitherDialledNorRegisteredInAStorm) {
  tovrek::testing::TcpScriptServer server;
  StackDriver stack;
  LoopbackHost host(stack);
  AccountTexts texts;
  TovrekAccountConfig c = testing::alice_on_example_com(texts, to_string(server.local()));
  c.stream_protocol = TOVREK_TRANSPORT_TCP;
  TovrekHandle account = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_add(stack.stack, &c, &account), TOVREK_STATUS_OK) << last_error_text();
  const Instant start = host.now();
  ASSERT_EQ(tovrek_account_register(stack.stack, account, StackDriver::ms(start)), TOVREK_STATUS_OK)
      << last_error_text();

  size_t connections = 0;
  const Instant end = start + Duration::from_secs(60);
  ASSERT_TRUE(host.run_until(
      [&] {
        while (server.accept()) server.close();
        while (connections < stack.events_of(TOVREK_EVENT_KIND_TRANSPORT_WANTED).size()) {
          EXPECT_TRUE(host.connect_stream(server.local(), core::Transport::Tcp));
          ++connections;
        }
        host.skip(Duration::from_millis(250));
        return !(host.now() < end);
      },
      std::chrono::seconds(60)));

  const size_t registers = std::count_if(stack.sent.begin(), stack.sent.end(),
                                         [](const StackDriver::Sent& s) { return s.bytes.starts_with("REGISTER "); });
  ::testing::Test::RecordProperty("connections_asked", static_cast<int>(connections));
  ::testing::Test::RecordProperty("registers_sent", static_cast<int>(registers));
  // One ask per ten seconds from 0 s to 60 s; the first REGISTER, and its
  // retry 30 to 60 s after the first loss.
  EXPECT_GE(connections, 2u);
  EXPECT_LE(connections, 7u);
  EXPECT_GE(registers, 1u);
  EXPECT_LE(registers, 2u);
  // Meanwhile the host was told it is retrying.
  bool retrying = false;
  for (const auto& e : stack.events_of(TOVREK_EVENT_KIND_REGISTRATION_CHANGED))
    retrying |= e.registration.state == TOVREK_REGISTRATION_STATE_RETRYING;
  EXPECT_TRUE(retrying);
}

}  // namespace
}  // namespace tovrek::ffi
