// An account on a connection of its own whose connection ends: a live
// binding registers again on the next connection as soon as it is bound,
// the connection is asked for at most once per ten seconds, and a retrying
// binding waits for its retry time whatever is bound before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace in = core::transport_input;

constexpr uint8_t kFlowRegistering = 1, kFlowRegistered = 2, kFlowRetrying = 5;

struct LostFlowTest : RegistrarTest {
  const SocketAddress own = sa("127.0.0.1:40000");

  void SetUp() override {
    RegistrarTest::SetUp();
    AccountConfig c = account();
    c.stream_protocol = core::Transport::Tls;
    c.transport = AccountConfig::kUnsetTransport;
    add(std::move(c));
  }
  void bind(core::TransportId t, Instant now) {
    ASSERT_TRUE(a.receive(in::Bound{own, far, t, core::Transport::Tls}, now));
  }
  // The transports of what the agent hands out now that is a REGISTER, kept as `last`.
  std::vector<core::TransportId> registers_sent() {
    std::vector<core::TransportId> on;
    while (auto m = a.poll_transmit()) {
      std::string text(as_text(ByteSpan(*m->bytes)));
      if (!text.starts_with("REGISTER ")) continue;
      on.push_back(m->transport);
      last = std::move(text);
    }
    return on;
  }
  void answer_on(core::TransportId t, int status, std::string_view reason, std::string_view extra, Instant now) {
    const std::string text = reply(status, reason, extra);
    (void)a.receive(in::StreamBytes{as_bytes(text), t}, now);
  }
  size_t wanted(const std::vector<Event>& es) { return all_of<event::TransportWanted>(es).size(); }
  uint8_t state() { return a.registration_commands().registration_state(id); }
  // Registered over transport `t`, bound at `now` after the host was asked.
  void register_on(core::TransportId t, Instant now) {
    bind(t, now);
    ASSERT_EQ(registers_sent(), std::vector<core::TransportId>{t});
    answer_on(t, 200, "OK", "Expires: 600\r\n", now);
    ASSERT_EQ(state(), kFlowRegistered);
  }
  void recovers_from(const core::TransportInput& loss);
};

// Registered over transport 5 until `loss`, 20 s in: the connection is
// asked for again at once, the binding is registering, and its REGISTER
// goes on the next connection during the bind.
void LostFlowTest::recovers_from(const core::TransportInput& loss) {
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  ASSERT_EQ(wanted(events()), 1u);
  register_on(5, kStart);
  (void)events();

  const Instant lost = kStart + Duration::from_secs(20);
  (void)a.receive(loss, lost);
  std::vector<Event> es = events();
  EXPECT_EQ(wanted(es), 1u);
  EXPECT_TRUE(all_of<event::Registering>(es).empty());  // nothing went out yet
  EXPECT_EQ(state(), kFlowRegistering);
  EXPECT_TRUE(registers_sent().empty());

  bind(6, lost + Duration::from_secs(1));
  ASSERT_EQ(registers_sent(), std::vector<core::TransportId>{6});
  EXPECT_EQ(field(last, "CSeq"), "2 REGISTER");
  EXPECT_EQ(all_of<event::Registering>(events()).size(), 1u);
  answer_on(6, 200, "OK", "Expires: 600\r\n", lost + Duration::from_secs(1));
  EXPECT_EQ(state(), kFlowRegistered);
}

TEST_F(LostFlowTest, AClosedConnectionIsReplacedAndRegisteredOn) { recovers_from(in::StreamClosed{5}); }
TEST_F(LostFlowTest, AFailedConnectionIsReplacedAndRegisteredOn) {
  recovers_from(in::Failed{5, core::TransportFailureReason::Reset});
}

TEST_F(LostFlowTest, ASecondLossWithinTenSecondsOfTheLastAskWaitsThemOut) {
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  register_on(5, kStart);
  const Instant lost = kStart + Duration::from_secs(20);
  (void)a.receive(in::StreamClosed{5}, lost);  // asked at 20 s
  register_on(6, lost);
  (void)events();

  (void)a.receive(in::StreamClosed{6}, lost + Duration::from_secs(3));
  EXPECT_EQ(wanted(events()), 0u);
  EXPECT_EQ(state(), kFlowRegistering);
  ASSERT_TRUE(a.next_deadline());
  EXPECT_LE(*a.next_deadline(), lost + Duration::from_secs(10));
  a.handle_timeout(lost + Duration::from_secs(10) - Duration::from_nanos(1));
  EXPECT_EQ(wanted(events()), 0u);
  a.handle_timeout(lost + Duration::from_secs(10));
  EXPECT_EQ(wanted(events()), 1u);
  register_on(7, lost + Duration::from_secs(11));
}

TEST_F(LostFlowTest, AConnectionTheHostBindsBeforeThePutOffAskTakesTheRegisterAtOnce) {
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  register_on(5, kStart);
  (void)events();
  (void)a.receive(in::StreamClosed{5}, kStart + Duration::from_secs(2));
  EXPECT_EQ(wanted(events()), 0u);
  register_on(6, kStart + Duration::from_secs(4));
  a.handle_timeout(kStart + Duration::from_secs(10));
  EXPECT_EQ(wanted(events()), 0u);
}

TEST_F(LostFlowTest, ARetryingRegisterWaitsForItsRetryTimeWhateverIsBoundBefore) {
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  bind(5, kStart);
  ASSERT_EQ(registers_sent(), std::vector<core::TransportId>{5});
  // The server drops the connection with the REGISTER unanswered.
  (void)a.receive(in::StreamClosed{5}, kStart + Duration::from_secs(1));
  auto failed = all_of<event::RegistrationFailed>(events());
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].retry_in);
  EXPECT_GE(*failed[0].retry_in, Duration::from_secs(30));
  EXPECT_EQ(state(), kFlowRetrying);
  const Instant retry = *AgentInternals::registrations(a).next_at(id);

  a.handle_timeout(kStart + Duration::from_secs(10));
  bind(6, kStart + Duration::from_secs(11));
  EXPECT_TRUE(registers_sent().empty());
  EXPECT_EQ(state(), kFlowRetrying);
  a.handle_timeout(retry);
  EXPECT_EQ(registers_sent(), std::vector<core::TransportId>{6});
}

}  // namespace
}  // namespace tovrek::ua
