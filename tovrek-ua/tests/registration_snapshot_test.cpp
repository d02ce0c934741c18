// Writing a live binding down and taking it back in another stack: the
// exact bytes, the restored record and its refresh, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/registration/snapshot.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Registration states are read here as bare numbers, so the two values the tests compare against
// get names: 2 is the state of a binding won by a 200 to REGISTER, 8 the state thaw leaves behind.
constexpr uint8_t kSnapshotRegistered = 2, kRestored = 8;

inline void PrintTo(const SnapshotError& e, std::ostream* os) { *os << to_string(e); }

// The record is written directly through the agent's table, so the numbers frozen are exact and no
// REGISTER exchange has to run first.
struct SnapshotTest : RegistrarTest {
  // Registered with CSeq 7, asking 3600 s, 1800 s left at kStart.
  void registered() {
    add(account());
    RegistrationRecord& r = AgentInternals::registrations(a).table().at(id);
    r.cseq = 7;
    r.requested_expiry = Duration::from_secs(3600);
    r.expires_at = kStart + Duration::from_secs(1800);
    r.state = kSnapshotRegistered;
  }
  // A refused freeze is recorded as a failure and an empty buffer is returned, since a fatal
  // assertion cannot be used in a function that returns a value. Callers that index the bytes
  // depend on the freeze having worked.
  Bytes frozen() {
    auto bytes = a.registration_commands().freeze(id, kStart);
    EXPECT_TRUE(bytes);
    return bytes.value_or(Bytes());
  }
};

TEST_F(SnapshotTest, FreezeWritesTheBindingByteForByte) {
  registered();
  const Bytes bytes = frozen();
  // 20 bytes of fixed head, 32 of Call-ID, 2 of length and 21 of address of record make 75.
  ASSERT_EQ(bytes.size(), 75u);
  // Numbers are big-endian and packed without padding. After four magic bytes come version 1, CSeq
  // 7, the 3600 s asked for (0x0E10), the 1800 s left (0x0708) and the Call-ID length 32 (0x0020).
  // The offsets 4, 14, 20 and 52 used further down rest on this layout.
  const Bytes head = {0x51, 0x4B, 0x56, 0x54, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07,
                      0x00, 0x00, 0x0E, 0x10, 0x00, 0x00, 0x07, 0x08, 0x00, 0x20};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 20), head);
  EXPECT_EQ(as_text(ByteSpan(bytes).subspan(20, 32)), *record().call_id);
  EXPECT_EQ(bytes[52], 0x00);
  EXPECT_EQ(bytes[53], 21);
  EXPECT_EQ(as_text(ByteSpan(bytes).subspan(54)), "sip:alice@example.com");
}

TEST_F(SnapshotTest, OnlyAStandingBindingIsWrittenDown) {
  registered();
  // The state is overwritten in place while the rest of the record stays valid, so the state alone
  // decides the refusal.
  for (uint8_t state : {0, 1, 4, 5, 6, 7, 9}) {
    AgentInternals::registrations(a).table().at(id).state = state;
    EXPECT_FALSE(a.registration_commands().freeze(id, kStart)) << int(state);
  }
  // State 8 is in this list, so a binding that was itself thawed can be frozen again before its
  // first refresh.
  for (uint8_t state : {2, 3, 8}) {
    AgentInternals::registrations(a).table().at(id).state = state;
    EXPECT_TRUE(a.registration_commands().freeze(id, kStart)) << int(state);
  }
  EXPECT_FALSE(a.registration_commands().freeze(id + 1, kStart));
  // A binding that has just run out has no seconds left.
  auto late = a.registration_commands().freeze(id, kStart + Duration::from_millis(1'800'001));
  ASSERT_TRUE(late);
  // At 1,800,001 ms the 1800 s binding is 1 ms past its expiry. The field is unsigned, so the
  // count has to stop at 0 instead of wrapping to a huge lifetime.
  EXPECT_EQ(load_be32(late->data() + 14), 0u);
}

TEST_F(SnapshotTest, ThawRestoresTheBindingAndSchedulesItsRefreshFromWhatIsLeft) {
  registered();
  const Bytes bytes = frozen();
  const std::string call_id = *record().call_id;
  struct Case {
    Duration elapsed;
    uint64_t expires_in, refresh_in;
  };
  // The snapshot holds 1800 s. After 600 s, 1200 are left and the refresh falls at 85 % of that,
  // 1020 s. After 1790 s, 10 are left and the refresh comes at 5 s, earlier than 85 % would give.
  // After 7200 s nothing is left, so the refresh is due at once.
  const std::vector<Case> cases = {{Duration::from_millis(600'000), 1200, 1020},
                                   {Duration::from_secs(1790), 10, 5},
                                   {Duration::from_secs(7200), 0, 0}};
  // Far from kStart on purpose: the restored instants must come from the seconds left and the
  // caller's now, so an instant carried over from the first stack would show up as a wrong expiry.
  const Instant now = kStart + Duration::from_secs(5000);
  for (const Case& c : cases) {
    Agent fresh = agent();
    const AccountId other = fresh.add_account(account());
    ASSERT_TRUE(fresh.registration_commands().thaw(other, bytes, c.elapsed, now)) << c.expires_in;
    const RegistrationRecord& r = AgentInternals::registrations(fresh).table().at(other);
    EXPECT_EQ(fresh.registration_commands().registration_state(other), kRestored);
    EXPECT_EQ(*r.call_id, call_id);
    EXPECT_EQ(r.cseq, 7u);
    EXPECT_EQ(r.requested_expiry, Duration::from_secs(3600));
    EXPECT_EQ(r.expires_at, now + Duration::from_secs(c.expires_in));
    EXPECT_EQ(AgentInternals::registrations(fresh).next_at(other), now + Duration::from_secs(c.refresh_in));
    // Neither value is among the 75 bytes, so a restored record has to leave both unset.
    EXPECT_FALSE(r.time_to_ready);
    EXPECT_FALSE(r.registrar_info);
    // The agent's deadline may be earlier because of other work, but it must not be later than the
    // refresh, or a host sleeping until that deadline would miss it.
    EXPECT_TRUE(fresh.next_deadline() <= AgentInternals::registrations(fresh).next_at(other));
  }
}

TEST_F(SnapshotTest, ThawRefusesWhatItCannotTakeAndChangesNothing) {
  registered();
  const Bytes good = frozen();
  auto with_version = [&](uint16_t v) {
    Bytes b = good;
    store_be16(b.data() + 4, v);
    return b;
  };
  // Overwrites the Call-ID from byte 20 and leaves the stored length at 32. A text over 32
  // characters would run into the address length; a shorter one, like the 31 characters with CR
  // LF, keeps the last original byte.
  auto with_call_id = [&](std::string_view id32) {
    Bytes b = good;
    std::copy(id32.begin(), id32.end(), b.begin() + 20);
    return b;
  };
  // Keeps the first 52 bytes and writes a matching length before the new address, so a refusal
  // comes from the address itself and not from a wrong size.
  auto with_aor = [&](std::string_view aor) {
    Bytes b(good.begin(), good.begin() + 52);
    ByteWriter(b).u16(static_cast<uint16_t>(aor.size())).text(aor);
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  using K = SnapshotError::Kind;
  struct Case {
    std::string_view name;
    Bytes bytes;
    bool registrar = true;
    SnapshotError error;
    std::string_view text;
  };
  // The size decides between two errors: 19 bytes cannot hold the 20-byte head and are no snapshot
  // at all, while 40 bytes have the head and count as truncated. The Call-ID cases matter because
  // the restored value goes into the Call-ID header of the next REGISTER, where a CR LF would
  // start a new header line.
  const std::vector<Case> cases = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), true, {K::NotASnapshot}, "not a registration snapshot"},
      {"another magic", [&] { Bytes b = good; b[0] = 'q'; return b; }(), true, {K::NotASnapshot},
       "not a registration snapshot"},
      {"version 2", with_version(2), true, {K::NewerVersion, 2}, "snapshot version 2 is newer than this build"},
      {"version 0", with_version(0), true, {K::NewerVersion, 0}, "snapshot version 0 is newer than this build"},
      {"one byte more", longer, true, {K::Truncated}, "the snapshot is truncated or has trailing bytes"},
      {"one byte less", Bytes(good.begin(), good.end() - 1), true, {K::Truncated},
       "the snapshot is truncated or has trailing bytes"},
      {"cut in the Call-ID", Bytes(good.begin(), good.begin() + 40), true, {K::Truncated},
       "the snapshot is truncated or has trailing bytes"},
      {"address of record not a URI", with_aor("alice at example"), true, {K::Truncated},
       "the snapshot is truncated or has trailing bytes"},
      {"Call-ID with CR LF", with_call_id("0123456789abcdef\r\nX-Injected: 1"), true, {K::NotASnapshot},
       "not a registration snapshot"},
      {"Call-ID with a blank", with_call_id("0123456789abcdef 0123456789abcde"), true, {K::NotASnapshot},
       "not a registration snapshot"},
      {"another user", with_aor("sip:bob@example.com"), true, {K::ForeignAddressOfRecord},
       "the snapshot belongs to another address of record"},
      {"no registrar", good, false, {K::NeverRegisters},
       "the account never registers, so there is no binding to restore"},
  };
  for (const Case& c : cases) {
    Agent fresh = agent();
    AccountConfig config = account();
    if (!c.registrar) config.registrar.reset();
    const AccountId other = fresh.add_account(std::move(config));
    // Copied, not referenced: thaw works on the record in the table, and a reference would compare
    // that record with itself.
    const RegistrationRecord before = AgentInternals::registrations(fresh).table().at(other);
    const std::optional<Instant> due_before = AgentInternals::registrations(fresh).next_at(other);
    auto thawed = fresh.registration_commands().thaw(other, c.bytes, Duration::zero(), kStart);
    ASSERT_FALSE(thawed) << c.name;
    EXPECT_EQ(thawed.error(), c.error) << c.name;
    EXPECT_EQ(to_string(thawed.error()), c.text) << c.name;
    const RegistrationRecord& after = AgentInternals::registrations(fresh).table().at(other);
    EXPECT_EQ(*after.call_id, *before.call_id) << c.name;
    EXPECT_EQ(after.cseq, before.cseq) << c.name;
    EXPECT_EQ(after.state, before.state) << c.name;
    EXPECT_EQ(AgentInternals::registrations(fresh).next_at(other), due_before) << c.name;
  }
  // No such account at all.
  Agent fresh = agent();
  auto none = fresh.registration_commands().thaw(3, good, Duration::zero(), kStart);
  ASSERT_FALSE(none);
  // An account id that was never added gets the same error as a foreign address, so callers cannot
  // tell the two apart by the kind.
  EXPECT_EQ(none.error(), SnapshotError{K::ForeignAddressOfRecord});
}

TEST_F(SnapshotTest, ThawTakesAnAddressOfRecordThatDiffersOnlyInWhatComparisonIgnores) {
  registered();
  const Bytes bytes = frozen();
  Agent fresh = agent();
  AccountConfig config = account();
  config.aor = *core::Uri::parse("sip:alice@EXAMPLE.COM");
  const AccountId other = fresh.add_account(std::move(config));
  EXPECT_TRUE(fresh.registration_commands().thaw(other, bytes, Duration::zero(), kStart));
  EXPECT_EQ(fresh.registration_commands().registration_state(other), kRestored);
}

// The agent of a stack created after the snapshot was written, on the
// same address.
struct LaterStack {
  Agent a = agent();
  AccountId id = 0;
  // The Bound input announces the transport under the number 1, and the account's transport refers
  // to that same number. The contact equals the one the first stack registered.
  LaterStack(SocketAddress local, SocketAddress far) {
    EXPECT_TRUE(a.receive(core::transport_input::Bound{local, std::nullopt, 1, core::Transport::Udp}, kStart));
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.1:5060"));
    c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = far;
    c.transport = 1;
    id = a.add_account(std::move(c));
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = a.poll_transmit()) out.emplace_back(as_text(ByteSpan(*m->bytes)));
    return out;
  }
};

TEST_F(SnapshotTest, TheRestoredBindingIsRefreshedOnTheRegistrarsCallIdWithTheNextCseq) {
  add(account());
  start();
  answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n");
  ASSERT_EQ(a.registration_commands().registration_state(id), kSnapshotRegistered);
  const std::string first = last;
  // Frozen 100 s into a 3600 s binding, so 3500 s are written down. Another 100 s pass before the
  // thaw, which leaves 3400.
  auto bytes = a.registration_commands().freeze(id, kStart + Duration::from_secs(100));
  ASSERT_TRUE(bytes);

  LaterStack later(local, far);
  const Instant now = kStart + Duration::from_secs(200);
  ASSERT_TRUE(later.a.registration_commands().thaw(later.id, *bytes, Duration::from_secs(100), now));
  EXPECT_TRUE(later.sent().empty());  // nothing until the refresh is due
  const Instant due = *AgentInternals::registrations(later.a).next_at(later.id);
  // 85 % of 3400 s is 2890 s after the thaw.
  EXPECT_EQ(due, now + Duration::from_secs(3400 * 85 / 100));
  later.a.handle_timeout(due);
  std::vector<std::string> sent = later.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(field(sent[0], "Call-ID"), field(first, "Call-ID"));
  // The first stack's REGISTER used CSeq 1. A registrar expects a higher number under the same
  // Call-ID, so restarting at 1 would not pass as a refresh.
  EXPECT_EQ(field(sent[0], "CSeq"), "2 REGISTER");
}

}  // namespace
}  // namespace tovrek::ua
