// kamailio as the registrar: bindings in memory, digest with a configured
// password, GRUUs on. The agent answers its 401 once and registers, or
// fails as bad credentials with the wrong password.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_registrar.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

// Registers alice's account at a real kamailio and judges the agent by the events its host
// collects and the REGISTER texts it sends. The fixture's start only sends the first REGISTER, so
// each test then runs the host until the outcome arrives as an event. Two tests stop there and
// check a success or a refusal. The other two carry the live binding further: one into a second
// agent through a snapshot, one through a suspension and resume of the same agent.
constexpr std::string_view kInstance = "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

// Members are built in this order: the host takes a reference to the agent, so the agent has to be
// built before it and destroyed after it.
struct Registration {
  Agent agent = [] {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 9;
    return std::move(*Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
  }();
  AgentHost host{agent};
  Kamailio registrar{[](uint16_t port) { return kamailio_registrar_config(port, "s3cret"); }};
  AccountId id = 0;

  // Registers alice with `password`; false when kamailio would not start.
  bool start(std::string_view password) {
    if (!registrar.started() || !registrar.wait_ready()) return false;
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"),
                    *core::Uri::parse("sip:alice@127.0.0.1:" + std::to_string(host.local().port())));
    c.registrar = *core::Uri::parse("sip:example.com");
    // The registrar is named by domain but reached at the loopback address, so example.com need
    // not be resolved.
    c.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), registrar.port());
    c.transport = 1;
    // The instance id goes in with angle brackets, while the gr parameter of the public GRUU
    // carries the bare URN, so kInstance is kept bare for both uses.
    c = std::move(c).set_instance_id("<" + std::string(kInstance) + ">");
    c = std::move(c).set_credentials(core::Credentials(as_bytes("alice"), as_bytes(password)));
    id = agent.add_account(std::move(c));
    UsageContext ctx = agent.context();
    // True says only that the REGISTER was sent, even with a wrong password; the registrar's
    // verdict comes later as an event.
    return AgentInternals::registrations(agent).send_register(ctx, id, false, host.now()).has_value();
  }
  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const Event& e : host.events())
      if (const auto* t = e.get<T>()) out.push_back(*t);
    return out;
  }
  std::vector<std::string> registers() const {
    std::vector<std::string> out;
    for (size_t i : host.sent_with("REGISTER ")) out.emplace_back(host.sent_text(i));
    return out;
  }
};

std::string field_of(const std::string& message, std::string_view name) {
  // The leading line break keeps a name from matching in the middle of a line. For CSeq the key is
  // 8 characters long, so in "\r\nCSeq: 1 REGISTER\r\n" the value starts at offset 8 and ends
  // before the next break, giving "1 REGISTER".
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = message.find(key);
  // An absent field reads as empty, which is how the first REGISTER is shown to carry no
  // Authorization.
  if (at == std::string::npos) return {};
  at += key.size();
  return message.substr(at, message.find("\r\n", at) - at);
}

TEST(KamailioRegistrar, TheChallengeIsAnsweredOnceAndTheBindingRefreshedAtEightyFivePercent) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  Registration r;
  ASSERT_TRUE(r.start("s3cret")) << r.registrar.output();
  ASSERT_TRUE(r.host.run_until([&] { return !r.events_of<event::Registered>().empty() ||
                                            !r.events_of<event::RegistrationFailed>().empty(); },
                               std::chrono::seconds(15)))
      << r.registrar.output();
  ASSERT_TRUE(r.events_of<event::RegistrationFailed>().empty()) << r.registrar.output();

  std::vector<std::string> sent = r.registers();
  // One REGISTER draws the 401 and one answers it: same Call-ID, CSeq one higher, and Digest
  // credentials only in the second.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(field_of(sent[0], "CSeq"), "1 REGISTER");
  EXPECT_EQ(field_of(sent[1], "CSeq"), "2 REGISTER");
  EXPECT_EQ(field_of(sent[1], "Call-ID"), field_of(sent[0], "Call-ID"));
  EXPECT_EQ(field_of(sent[0], "Authorization"), "");
  EXPECT_TRUE(field_of(sent[1], "Authorization").starts_with("Digest ")) << sent[1];

  auto registered = r.events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].expires, Duration::from_secs(3600));
  // 85 % of 3600 s is 3060 s, which leaves the 540 s between refresh and expiry checked below.
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(3060));
  const RegistrationRecord& record = AgentInternals::registrations(r.agent).table().at(r.id);
  EXPECT_EQ(r.agent.registration_commands().registration_state(r.id), 2);
  const std::optional<Instant> next_at = AgentInternals::registrations(r.agent).next_at(r.id);
  ASSERT_TRUE(next_at && record.expires_at);
  EXPECT_EQ(*record.expires_at - *next_at, Duration::from_secs(540));

  const RegistrarInfo& info = registered[0].info;
  ASSERT_TRUE(info.public_gruu) << as_text(registered[0].response.bytes());
  EXPECT_EQ(info.public_gruu->text(), "sip:alice@example.com;gr=" + std::string(kInstance));
  ASSERT_TRUE(info.temporary_gruu) << as_text(registered[0].response.bytes());
  // The registrar makes up the temporary GRUU, so its text is not known beforehand and only the gr
  // parameter is checked.
  EXPECT_TRUE(info.temporary_gruu->parts()->has_param("gr"));
  // Toward the registrar the account's requests now carry the public GRUU.
  const RegistrarInfo* live = r.agent.registration_commands().is_account_server(r.id, std::nullopt, r.host.now());
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(RegistrationUsage::contact_value(*r.agent.account(r.id), live, false),
            "<sip:alice@example.com;gr=" + std::string(kInstance) + ">");
}

TEST(KamailioRegistrar, AWrongPasswordEndsAsBadCredentials) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  Registration r;
  ASSERT_TRUE(r.start("wrong")) << r.registrar.output();
  ASSERT_TRUE(r.host.run_until([&] { return !r.events_of<event::RegistrationFailed>().empty(); },
                               std::chrono::seconds(15)))
      << r.registrar.output();
  auto failed = r.events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
  EXPECT_EQ(failed[0].status, core::StatusCode(401));
  // No retry is scheduled: the same password would be refused again.
  EXPECT_FALSE(failed[0].retry_in);
  EXPECT_TRUE(r.events_of<event::Registered>().empty());
  EXPECT_EQ(r.agent.registration_commands().registration_state(r.id), 7);
  EXPECT_LE(r.registers().size(), 2u);  // the first and at most one answer
}

TEST(KamailioRegistrar, ABindingFrozenInOneStackIsRefreshedByTheNextOnTheSameCallId) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  Registration r;
  ASSERT_TRUE(r.start("s3cret")) << r.registrar.output();
  ASSERT_TRUE(r.host.run_until([&] { return !r.events_of<event::Registered>().empty(); }, std::chrono::seconds(15)))
      << r.registrar.output();
  const std::vector<std::string> before = r.registers();
  auto snapshot = r.agent.registration_commands().freeze(r.id, r.host.now());
  ASSERT_TRUE(snapshot);
  // The snapshot holds big-endian 32-bit numbers: the last CSeq in bytes 6 to 9 and the seconds
  // left in bytes 14 to 17.
  const uint32_t cseq = load_be32(snapshot->data() + 6);
  const uint32_t left = load_be32(snapshot->data() + 14);
  // Also keeps the unsigned left - 3 below from wrapping.
  ASSERT_GT(left, 3000u);

  // A later process: another agent on another port, the same account.
  std::array<uint8_t, 32> entropy{};
  // Other entropy than the first agent's, so an equal Call-ID below points to the snapshot and not
  // to the same random draw.
  entropy[0] = 10;
  Agent later = std::move(*Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{later};
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"),
                  *core::Uri::parse("sip:alice@127.0.0.1:" + std::to_string(host.local().port())));
  c.registrar = *core::Uri::parse("sip:example.com");
  c.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), r.registrar.port());
  c.transport = 1;
  c = std::move(c).set_credentials(core::Credentials(as_bytes("alice"), as_bytes("s3cret")));
  const AccountId id = later.add_account(std::move(c));
  // Only three seconds of the binding are left: its refresh is due in one.
  ASSERT_TRUE(later.registration_commands().thaw(id, *snapshot, Duration::from_secs(left - 3), host.now()));
  // Thaw is told how much time passed since the freeze: with 3600 s left it gets 3597, leaving 3.
  // The state is 8 before the host has run and 2 once Registered has come.
  EXPECT_EQ(later.registration_commands().registration_state(id), 8);

  auto registered = [&] {
    for (const Event& e : host.events())
      if (e.get<event::Registered>()) return true;
    return false;
  };
  ASSERT_TRUE(host.run_until(registered, std::chrono::seconds(15))) << r.registrar.output();
  EXPECT_EQ(later.registration_commands().registration_state(id), 2);
  std::vector<size_t> sent = host.sent_with("REGISTER ");
  ASSERT_FALSE(sent.empty());
  // The first REGISTER is the one to check, since answering a 401 would raise the CSeq again. A
  // frozen CSeq of 2 gives 3 here.
  const std::string first(host.sent_text(sent[0]));
  EXPECT_EQ(field_of(first, "Call-ID"), field_of(before[0], "Call-ID"));
  EXPECT_EQ(field_of(first, "CSeq"), std::to_string(cseq + 1) + " REGISTER");
}

TEST(KamailioRegistrar, ABindingDistrustedAcrossASuspensionIsRegisteredAgainOnResume) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  Registration r;
  ASSERT_TRUE(r.start("s3cret")) << r.registrar.output();
  ASSERT_TRUE(r.host.run_until([&] { return !r.events_of<event::Registered>().empty(); }, std::chrono::seconds(15)))
      << r.registrar.output();
  const size_t sent_before = r.registers().size();
  // Marks where the event list stands, so the sequence check below leaves out the events of the
  // first registration.
  const size_t seen = r.host.events().size();

  SuspendCounts counts = r.agent.lifecycle_commands().suspending(r.host.now());
  EXPECT_EQ(counts.unverified, 1u);
  EXPECT_EQ(r.agent.registration_commands().registration_state(r.id), 4);
  r.agent.lifecycle_commands().resumed(r.host.now());
  auto running = [&] {
    for (const Event& e : r.host.events())
      if (const auto* l = e.get<event::Lifecycle>(); l && l->state == LifecycleState::Running) return true;
    return false;
  };
  ASSERT_TRUE(r.host.run_until(running, std::chrono::seconds(15))) << r.registrar.output();
  EXPECT_GT(r.registers().size(), sent_before);
  EXPECT_EQ(r.agent.registration_commands().registration_state(r.id), 2);

  // Suspending, Unverified, then the resumed ladder up to kamailio's 200.
  std::vector<std::string> seq;
  std::optional<Duration> reregister_in;
  for (size_t i = seen; i < r.host.events().size(); ++i) {
    const Event& e = r.host.events()[i];
    if (const auto* l = e.get<event::Lifecycle>()) {
      // The rung is tested before the state, so an event is named running only when it has neither
      // of the two rungs. An unexpected one becomes "other" and fails the comparison; events of
      // further types are skipped.
      seq.push_back(l->rung == RecoveryRung::Distrust       ? "distrust"
                    : l->rung == RecoveryRung::Reregister ? "reregister"
                    : l->state == LifecycleState::Running ? "running"
                                                          : "other");
      if (l->rung == RecoveryRung::Reregister) reregister_in = l->next_in;
    } else if (e.get<event::Unverified>()) {
      seq.push_back("unverified");
    } else if (e.get<event::Registering>()) {
      seq.push_back("registering");
    } else if (e.get<event::Registered>()) {
      seq.push_back("registered");
    }
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"unverified", "distrust", "distrust", "registering", "reregister",
                                           "registered", "running"}));
  ASSERT_TRUE(reregister_in);
  // The next rung would come 16 s later at the earliest, beyond the 15 s the host may run, so the
  // running state is owed to the 200 and not to a further rung.
  EXPECT_GE(*reregister_in, Duration::from_secs(16));
  EXPECT_LE(*reregister_in, Duration::from_secs(32));
  // Success leaves no rung scheduled, so the wait announced above is dropped.
  EXPECT_FALSE(AgentInternals::lifecycle(r.agent).next_rung_at());
}

}  // namespace
}  // namespace tovrek::ua
