// The end-of-pump sweeps run in one order: where a later sweep reads what an
// earlier one changed, the pump that made the change already shows both.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace in = core::transport_input;

// A registration failed by the first sweep has lost its keep-alive by the
// end of the same pump, so the keep-alive step runs after it.
TEST_F(RegistrarTest, TheKeepaliveStepSeesARegistrationFailedInTheSamePump) {
  add(*account().set_keepalive(Duration::from_secs(30)));
  start();
  a.drive(kStart);
  ASSERT_TRUE(AgentInternals::keepalives(a).intervals().contains(id));

  answer(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n");
  EXPECT_EQ(events_of<event::RegistrationFailed>().size(), 1u);
  EXPECT_FALSE(AgentInternals::keepalives(a).intervals().contains(id));
}

// An account that never registers, put on the re-registration list, has
// its flow started again before the re-registration sweep empties the list.
TEST(SweepOrder, AFlowOwedARegistrationStartsBeforeTheListIsEmptied) {
  Agent a = agent();
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10:5061"));
  c.destination = sa("198.51.100.20:5061");
  c.stream_protocol = core::Transport::Tls;
  const AccountId id = a.add_account(std::move(c));
  const auto wanted = [&a] {
    size_t n = 0;
    while (auto e = a.pop_event()) n += e->get<event::TransportWanted>() != nullptr;
    return n;
  };
  a.drive(kStart);
  ASSERT_EQ(wanted(), 1u);
  const Instant later = kStart + Duration::from_secs(10);
  UsageContext ctx = a.context();
  ASSERT_EQ(AgentInternals::flows(a).check(ctx, id, later).kind, FlowCheck::Kind::GaveUp);

  AgentInternals::registrations(a).reregister_later(id);
  a.drive(later);
  EXPECT_EQ(wanted(), 1u);
  EXPECT_TRUE(AgentInternals::registrations(a).reregistrations().empty());
}

}  // namespace
}  // namespace tovrek::ua
