// The relays a call's ICE agent holds, as the path records tell them, against
// coturn on loopback with a quota of one allocation a user: the first call's
// relay is allocated, the second call's is refused with 486, and both records
// say so through real sockets. ICE agents take no loopback address, so the
// calls' media sockets hold a private address in a network namespace of the
// suite's own, where coturn runs too.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/peers/coturn.hpp"
#include "testing/private_network.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"
#include "tovrek/session/ice_setup.hpp"

namespace tovrek::ffi {
namespace {

namespace peers = tovrek::testing;
using testing::last_error_text;
using testing::MediaPacketBuffers;

class MediaPathsCoturn : public testing::MediaStackFixture {
 public:
  static void SetUpTestSuite() {
    if (!peers::Coturn::available()) return;
    network_ = new peers::PrivateNetwork("10.99.0.1/24");
    if (network_->ok()) server_ = new peers::Coturn("user-quota=1\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete network_;
    network_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (!network_) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
    if (!server_) GTEST_SKIP() << "no private network: " << network_->error();
    ASSERT_TRUE(server_->ready()) << server_->log();
    MediaStackFixture::SetUp();
    started_ = std::chrono::steady_clock::now();
  }

  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }
  SocketAddress server() const { return peers::loopback(server_->port); }

  // A call whose media socket is `socket`, its session given a full ICE
  // agent that gathers a relay of its own from the server; its media handle.
  TovrekHandle relayed_call(uint32_t id, const peers::UdpSocket& socket) {
    const TovrekHandle media = media_of(add_media_call(id, socket.port(), 9, "RTP/AVP 0\r\n", "RTP/AVP 0\r\n"));
    auto shared = session_of(id);
    if (!shared) return media;
    auto s = session::MediaSession::lock(*shared);
    const std::array<uint8_t, 32> seed{static_cast<uint8_t>(id), 7};
    crypto::Entropy generator(seed);
    auto credentials = session::ice_credentials_generate(generator);
    EXPECT_TRUE(credentials);
    nat::IceConfig config = session::call_ice_config();
    config.turn_servers.push_back(nat::IceTurnServer{server(), nat::IceTurnTransport::Udp,
                                                     SecretBytes(std::string_view("alice")),
                                                     SecretBytes(std::string_view("secret"))});
    auto agent = nat::IceAgent::create(std::move(config), std::move(*credentials), nat::IceRole::Controlling, id);
    EXPECT_TRUE(agent);
    const std::array<nat::HostAddress, 1> host{nat::HostAddress{1, socket.local()}};
    auto stream = agent->add_stream(host);
    EXPECT_TRUE(stream);
    const Instant now = stack->clock().base + Duration::from_millis(now_ms());
    EXPECT_TRUE(agent->start_gathering(now));
    s->route.local_address = socket.local();
    s->ice.value = session::SessionIce::Full{std::make_unique<nat::IceAgent>(std::move(*agent)), std::move(generator),
                                            *stream};
    return media;
  }

  // The call's last path record: its relay.
  TovrekPathCandidate relay_record(TovrekHandle media, std::string& local, std::string& remote) {
    size_t count = 0;
    EXPECT_EQ(tovrek_media_path_candidate_count(media, &count), TOVREK_STATUS_OK) << last_error_text();
    testing::PathCandidateBuffers path;
    if (count == 0) return path.record;
    EXPECT_EQ(tovrek_media_path_candidate_at(media, count - 1, &path.record), TOVREK_STATUS_OK) << last_error_text();
    local = path.local_text();
    remote = path.remote_text();
    return path.record;
  }

  // Carries the call's datagrams to the server and back until its relay is
  // no longer waiting for an answer, or 60 s pass (far past a healthy
  // exchange, which a busy machine slows).
  bool settle_relay(uint32_t id, TovrekHandle media, peers::UdpSocket& socket) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      for (;;) {
        MediaPacketBuffers out;
        EXPECT_EQ(tovrek_media_poll_transmit(media, now_ms(), &out.packet), TOVREK_STATUS_OK) << last_error_text();
        if (out.packet.len == 0) break;
        const std::vector<uint8_t> bytes = out.bytes();
        socket.send_to(*SocketAddress::parse(out.where()), ByteSpan(bytes.data(), bytes.size()));

      }
      if (auto d = socket.receive(std::chrono::milliseconds(10))) {

        const std::string from = to_string(d->from);
        EXPECT_EQ(tovrek_media_receive(media, d->data.data(), d->data.size(), from.data(), from.size(), now_ms(),
                                       nullptr),
                  TOVREK_STATUS_OK)
            << last_error_text();
      }
      {
        // The agent's timers, as the stack's poll runs them.
        auto shared = session_of(id);
        if (!shared) return false;
        auto s = session::MediaSession::lock(*shared);
        s->poll_step(stack->clock().base + Duration::from_millis(now_ms()));
      }
      std::string local, remote;
      const TovrekPathCandidate record = relay_record(media, local, remote);
      if (record.kind == TOVREK_PATH_KIND_RELAY && record.outcome != TOVREK_PATH_OUTCOME_WAITING) return true;
    }
    return false;
  }

  static peers::PrivateNetwork* network_;
  static peers::Coturn* server_;

 private:
  std::chrono::steady_clock::time_point started_;
};

peers::PrivateNetwork* MediaPathsCoturn::network_ = nullptr;
peers::Coturn* MediaPathsCoturn::server_ = nullptr;

const IpAddress kMediaIp = IpAddress::v4({10, 99, 0, 1});

TEST_F(MediaPathsCoturn, ARelayOverTheQuotaIsRecordedAsRefusedWithTheServersCode) {
  peers::UdpSocket first_socket(kMediaIp), second_socket(kMediaIp);
  const TovrekHandle first = relayed_call(1, first_socket);
  ASSERT_TRUE(settle_relay(1, first, first_socket)) << server_->log();
  const TovrekHandle second = relayed_call(2, second_socket);
  ASSERT_TRUE(settle_relay(2, second, second_socket)) << server_->log();

  struct Expected {
    TovrekHandle media;
    uint32_t outcome;
    uint32_t code;
    bool relayed;
  };
  for (const Expected& e : {Expected{first, TOVREK_PATH_OUTCOME_RELAY_UNUSED, 0, true},
                            Expected{second, TOVREK_PATH_OUTCOME_RELAY_REFUSED, 486, false}}) {
    SCOPED_TRACE(e.code);
    std::string local, remote;
    const TovrekPathCandidate r = relay_record(e.media, local, remote);
    EXPECT_EQ(r.size, 88u);
    EXPECT_EQ(r.kind, TOVREK_PATH_KIND_RELAY);
    EXPECT_EQ(r.outcome, e.outcome);
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.priority, 0u);
    EXPECT_EQ(r.local_kind, TOVREK_CANDIDATE_KIND_RELAYED);
    EXPECT_EQ(r.remote_kind, 0u);
    EXPECT_EQ(remote, to_string(server()));
    EXPECT_EQ(!local.empty(), e.relayed) << local;
  }
  if (HasFailure()) ADD_FAILURE() << server_->log();
  // A caller that wants only the far address gets only that.
  size_t count = 0;
  ASSERT_EQ(tovrek_media_path_candidate_count(second, &count), TOVREK_STATUS_OK);
  std::array<char, TOVREK_ADDRESS_BYTES> remote{};
  TovrekPathCandidate only_remote{};
  only_remote.size = sizeof only_remote;
  only_remote.remote = remote.data();
  only_remote.remote_capacity = remote.size();
  ASSERT_EQ(tovrek_media_path_candidate_at(second, count - 1, &only_remote), TOVREK_STATUS_OK);
  EXPECT_EQ(only_remote.local_len, 0u);
  EXPECT_EQ(std::string(remote.data(), only_remote.remote_len), to_string(server()));
}

}  // namespace
}  // namespace tovrek::ffi
