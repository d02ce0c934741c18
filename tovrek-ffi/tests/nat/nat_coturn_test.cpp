// The STUN and TURN exports against coturn on loopback: real sockets carry
// what the stack hands out, and what comes back is fed in.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/peers/coturn.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/tests/support/nat_fixture.hpp"

namespace tovrek::ffi::testing {
namespace {

namespace peers = tovrek::testing;

// Runs the stack in real time against one coturn process that the whole suite shares. A test
// creates a stack bound to main_, names media sockets for it to map, and then lets pump_until() be
// the host: it sends each request from the socket or TCP stream the stack names, feeds the replies
// back and polls for events. Sockets and streams are keyed by their local address as text, and
// that same string is what the stack uses to say where a request leaves from. Every time given to
// the stack is counted from SetUp(), so started_ has to be set before the first call.
class NatCoturn : public NatFixture {
 public:
  static void SetUpTestSuite() {
    // Stays null where coturn is not available, and SetUp() takes that as the sign to skip.
    if (peers::Coturn::available()) server_ = new peers::Coturn();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Has to come before server_ is used. GTEST_SKIP returns from here and the test body does not
    // run, but TearDown() still does, so destroy() is also called when no stack was created.
    if (!server_) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
    ASSERT_TRUE(server_->ready()) << server_->log();
    started_ = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    destroy();
    for (auto& [local, fd] : streams_) ::close(fd);
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(server_->port); }
  // Milliseconds since SetUp(), so 1.25 s into a test gives 1250. The steady clock never steps
  // back, which keeps the times given to the stack in order.
  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }
  // A media socket of the host's, named by its address.
  std::string media_socket() {
    // Held by pointer so that a growing vector does not move a socket. It stays open until the
    // fixture goes, and the returned text is the key socket_at() finds it by.
    sockets_.push_back(std::make_unique<peers::UdpSocket>());
    return to_string(sockets_.back()->local());
  }
  void create_on_main(NatStackOptions o) {
    // The real socket's address, port included, so the stack's idea of its local address can be
    // compared with what the server sees.
    o.bind = to_string(main_.local());
    create(std::move(o));
  }
  // Plays the host's part for TCP: connect first, then tell the stack. The descriptor is made
  // non-blocking because pump_until() reads the streams in turn, and a quiet one would otherwise
  // hold up the loop.
  void open_stream(const std::string& local) {
    int fd = peers::connect_tcp(address(server()));
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Stored before the stack is told, so TearDown() closes the descriptor even if the next
    // assertion fails.
    streams_[local] = fd;
    ASSERT_EQ(tovrek_stack_turn_connected(stack, local.data(), local.size(), now_ms()), TOVREK_STATUS_OK)
        << last_error_text();
  }

  // Carries traffic both ways until `done` holds or 60 s pass (far past a
  // healthy exchange, which a busy machine slows).
  bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      // Polled before done() is asked, since the conditions look at events and the poll is what
      // collects them. Once done() holds, requests still queued are not sent.
      poll(now_ms());
      if (done()) return true;
      for (Handed h = take_transmit(); !h.bytes.empty(); h = take_transmit())
        main_.send_to(address(h.destination), as_bytes(h.bytes));
      for (Handed h = take_stun(); !h.bytes.empty(); h = take_stun()) {
        if (h.protocol == TOVREK_TRANSPORT_UDP) {
          // Must leave from the very socket the request names: the server answers with the address
          // it saw, and another socket would teach the stack the wrong mapping.
          socket_at(h.source).send_to(address(h.destination), as_bytes(h.bytes));
        } else if (auto s = streams_.find(h.source); s != streams_.end()) {
          // MSG_NOSIGNAL turns a connection closed by the server into a failed expectation, where
          // SIGPIPE would end the whole test process. A request for a source with no stream is
          // dropped.
          EXPECT_EQ(::send(s->second, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL),
                    static_cast<ssize_t>(h.bytes.size()));
        }
      }
      // At most one datagram per socket is taken in a pass; the rest wait for the next one.
      if (auto d = main_.receive(std::chrono::milliseconds(5))) {
        EXPECT_EQ(receive_datagram(d->data, to_string(d->from), now_ms()), TOVREK_STATUS_OK) << last_error_text();
      }
      for (auto& socket : sockets_) {
        if (auto d = socket->receive(std::chrono::milliseconds(5))) {
          const std::string local = to_string(socket->local());
          EXPECT_EQ(receive_stun(d->data, to_string(d->from), local, now_ms()), TOVREK_STATUS_OK)
              << last_error_text();
        }
      }
      for (auto& [local, fd] : streams_) {
        uint8_t buffer[4096];
        // Bytes go to the stack as they arrive, whether they hold part of a message or several, so
        // finding the message borders is left to it. Nothing to read and a closed connection are
        // both passed over, and the loop then ends by done() or the time limit.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          EXPECT_EQ(tovrek_stack_turn_receive(stack, local.data(), local.size(), buffer, static_cast<size_t>(n),
                                              now_ms()),
                    TOVREK_STATUS_OK)
              << last_error_text();
        }
      }
    }
    return false;
  }
  bool has(uint32_t kind) const { return !of_kind(kind).empty(); }

  static peers::Coturn* server_;

 private:
  peers::UdpSocket& socket_at(const std::string& local) {
    for (auto& s : sockets_)
      if (to_string(s->local()) == local) return *s;
    // A reference has to be returned, so an unknown address fails the test and falls back to main_
    // instead of stopping the pump.
    ADD_FAILURE() << "no socket " << local;
    return main_;
  }

  std::chrono::steady_clock::time_point started_;
  peers::UdpSocket main_;
  std::vector<std::unique_ptr<peers::UdpSocket>> sockets_;
  std::map<std::string, int> streams_;
};

peers::Coturn* NatCoturn::server_ = nullptr;

// What turnutils_stunclient says the server saw it from.
std::optional<std::string> stunclient_reflexive(uint16_t port) {
  peers::ChildProcess client({"turnutils_stunclient", "-p", std::to_string(port), "127.0.0.1"});
  if (!client.started()) return std::nullopt;
  auto line = client.wait_for_line("reflexive addr:", peers::Deadline::in(std::chrono::seconds(10)));
  client.stop(peers::Deadline::in(std::chrono::seconds(2)));
  if (!line) return std::nullopt;
  const size_t at = line->find_first_not_of(' ');
  return at == std::string::npos ? *line : line->substr(at);
}

TEST_F(NatCoturn, MainAndMediaSocketsLearnWhereTheServerSeesThem) {
  NatStackOptions o;
  o.stun_server = server();
  create_on_main(o);
  const std::string media = media_socket();
  ASSERT_EQ(map(media, now_ms()), TOVREK_STATUS_OK) << last_error_text();
  // Two events are due, one for main_ and one for the media socket.
  ASSERT_TRUE(pump_until([&] { return of_kind(TOVREK_EVENT_KIND_NAT_MAPPING).size() >= 2; }));
  // An independent client asks the same server. Only its IP is compared below, because it sends
  // from a port of its own.
  auto reflexive = stunclient_reflexive(static_cast<uint16_t>(address(server()).port()));
  ASSERT_TRUE(reflexive) << "turnutils_stunclient gave no reflexive address";
  for (const NatSeen& m : of_kind(TOVREK_EVENT_KIND_NAT_MAPPING)) {
    SCOPED_TRACE(m.local);
    EXPECT_EQ(m.state, TOVREK_NAT_MAPPING_LEARNED);
    // On loopback nothing translates: the reference client is seen at its own
    // address, and so is each of these sockets.
    EXPECT_EQ(address(m.mapped).ip(), address(*reflexive).ip());
    EXPECT_EQ(m.mapped, m.local);
    EXPECT_EQ(m.signalling, m.local == media ? 0u : 1u);
    EXPECT_EQ(m.transport, 0u);
    EXPECT_EQ(m.accounts, 0u);
  }
  // A fresh socket, since the first media socket is already mapped.
  const std::string probe = media_socket();
  TovrekNetworkTestConfig config{};
  config.size = sizeof config;
  config.probe_socket = probe.data();
  config.probe_socket_len = probe.size();
  uint32_t number = 0;
  ASSERT_EQ(tovrek_stack_network_test(stack, &config, now_ms(), &number), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(pump_until([&] { return has(TOVREK_EVENT_KIND_NETWORK_TEST); }));
  const NatSeen test = of_kind(TOVREK_EVENT_KIND_NETWORK_TEST).at(0);
  EXPECT_EQ(test.test.stun, 1u);
  EXPECT_EQ(test.test.nat, TOVREK_NAT_KIND_NONE);
  EXPECT_EQ(test.local, probe);
  EXPECT_EQ(test.mapped, probe);
}

TEST_F(NatCoturn, RelayOverUdpIsAllocatedWithTheRightCredentialsOnly) {
  struct CredentialCase {
    const char* password;
    uint32_t outcome;
    uint32_t code;
  };
  for (const CredentialCase& c : {CredentialCase{"secret", TOVREK_NAT_RELAY_ALLOCATED, 0},
                                  CredentialCase{"wrong", TOVREK_NAT_RELAY_FAILED, 401}}) {
    SCOPED_TRACE(c.password);
    // Without this the second pass would find the first pass's relay event and stop pumping at
    // once.
    seen.events.clear();
    NatStackOptions o = with_turn(TOVREK_TRANSPORT_UDP, c.password, server());
    o.stun_server = server();
    create_on_main(o);
    // A new socket for each pass: TURN ties an allocation to the client's address and port, so the
    // second pass must not meet the allocation the first one made.
    const std::string media = media_socket();
    ASSERT_EQ(map(media, now_ms()), TOVREK_STATUS_OK) << last_error_text();
    ASSERT_TRUE(pump_until([&] { return has(TOVREK_EVENT_KIND_NAT_RELAY); })) << server_->log();
    const NatSeen relay = of_kind(TOVREK_EVENT_KIND_NAT_RELAY).at(0);
    EXPECT_EQ(relay.state, c.outcome) << relay.reason;
    EXPECT_EQ(relay.code, c.code);
    EXPECT_EQ(relay.local, media);
    EXPECT_EQ(relay.relayed.empty(), c.outcome != TOVREK_NAT_RELAY_ALLOCATED);
    // The reason must not quote the password, which for the second case means it cannot contain
    // even the word "wrong".
    EXPECT_EQ(relay.reason.find(c.password), std::string::npos);
  }
}

TEST_F(NatCoturn, RelayOverTcpWaitsForTheHostsConnection) {
  NatStackOptions o = with_turn(TOVREK_TRANSPORT_TCP, "secret", server());
  o.stun_server = server();
  create_on_main(o);
  const std::string media = media_socket();
  // Mapped twice on purpose: the second call must not ask for a second connection, which is
  // checked now and again after the relay is up.
  ASSERT_EQ(map(media, now_ms()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(map(media, now_ms()), TOVREK_STATUS_OK);
  poll(now_ms());
  auto streams = of_kind(TOVREK_EVENT_KIND_TURN_STREAM);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].state, TOVREK_TURN_STREAM_OPEN);
  EXPECT_EQ(streams[0].protocol, TOVREK_TRANSPORT_TCP);
  EXPECT_EQ(streams[0].server, server());
  // Until this call no stream exists for the socket, and pump_until() would drop its TCP requests.
  open_stream(media);
  ASSERT_TRUE(pump_until([&] { return has(TOVREK_EVENT_KIND_NAT_RELAY); })) << server_->log();
  const NatSeen relay = of_kind(TOVREK_EVENT_KIND_NAT_RELAY).at(0);
  EXPECT_EQ(relay.state, TOVREK_NAT_RELAY_ALLOCATED) << relay.reason;
  EXPECT_FALSE(relay.relayed.empty());
  EXPECT_EQ(of_kind(TOVREK_EVENT_KIND_TURN_STREAM).size(), 1u) << "asked once";
}

}  // namespace
}  // namespace tovrek::ffi::testing
