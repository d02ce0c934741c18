// The caller-identity settings a stack is given: trust anchors made by the
// openssl command, the freshness window, the certificate wait and the wall
// clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/openssl.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/handle/stack_stir.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
using tovrek::ua::testing::AgentInternals;
namespace {

using testing::last_error_text;
using testing::StackFixture;

// The tests hand in this one reading, so an expected value such as kSomeDay + 2 does not depend on
// the machine's own time.
constexpr uint64_t kSomeDay = 1700000000;

// The config borrows the anchor bytes, so the Bytes passed in must outlive the call that reads
// them. Fields not set here stay zero, which the stack reads as "use the default".
TovrekStirConfig stir_config(const Bytes* anchors = nullptr) {
  TovrekStirConfig c{};
  c.size = sizeof c;
  if (anchors) {
    c.anchors = anchors->data();
    c.anchors_len = anchors->size();
  }
  // With a time filled in, a test that is not about the clock gets past the wall-clock refusal;
  // those that are set this back to 0.
  c.unix_seconds = kSomeDay;
  return c;
}

// Anchors made once for the program: P-256 as DER and PEM, and an RSA one.
struct Anchors {
  Bytes p256_der;
  Bytes p256_pem;
  Bytes rsa_der;
};

// The lambda runs on the first call and its result is kept, so key generation is paid for once per
// program. A failing openssl step shows up as empty Bytes rather than an error, which is why the
// caller asserts that each one is non-empty before using it.
const Anchors& anchors() {
  static const Anchors made = [] {
    Anchors a;
    tovrek::testing::OpensslCli openssl;
    a.p256_der = openssl.make_certificate("root", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1", "/CN=root");
    a.rsa_der = openssl.make_certificate("rsa", "-newkey rsa:2048", "/CN=rsa");
    // The PEM is converted from root.der, the file of the P-256 certificate made above, so both
    // forms hold the same certificate. This step has to follow that one.
    if (openssl.run("x509 -inform DER -in root.der -out root.pem")) a.p256_pem = openssl.read("root.pem");
    return a;
  }();
  return made;
}

TEST_F(StackFixture, StirNeedsAWallClockFirst) {
  TovrekStirConfig c = stir_config();
  // Zero means "no time given", not 1970. On a stack that has no clock yet, such a call is
  // refused.
  c.unix_seconds = 0;
  EXPECT_EQ(tovrek_stack_stir(handle, &c, 10), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "no wall clock yet, and a PASSporT is judged against the time: set unix_seconds");
  // The refusal must leave the stack as it was: neither the trust settings nor the clock are
  // installed, so there is no half-configured state in which PASSporTs could be judged without a
  // time.
  EXPECT_FALSE(AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust());
  EXPECT_FALSE(StackInternals::agent(stack->inner().stack).wall_clock());
  {
    // A refusal after the lock is kept in the ring, at the last reading.
    std::lock_guard lock(stack->diagnostics_mutex());
    ASSERT_EQ(stack->last_errors().entries().size(), 1u);
    EXPECT_EQ(stack->last_errors().entries()[0].status, TOVREK_STATUS_WRONG_STATE);
  }

  c.unix_seconds = kSomeDay;
  // The same config is accepted once it carries a time. The call pairs that time with the host
  // reading of 1000 ms, and later Unix times are worked out from the distance to that reading.
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 1000), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(StackInternals::agent(stack->inner().stack).wall_clock());
  ua::WallClock clock = *StackInternals::agent(stack->inner().stack).wall_clock();
  EXPECT_EQ(clock.unix_seconds, kSomeDay);
  // Whole seconds are counted and the rest is cut: 2500 ms after the pairing is kSomeDay + 2, not
  // + 3.
  EXPECT_EQ(clock.unix_at(clock.at + Duration::from_millis(2500)), kSomeDay + 2);
  // An instant before the pairing does not count backwards. Five seconds earlier still gives
  // kSomeDay, so the unsigned subtraction cannot wrap.
  EXPECT_EQ(clock.unix_at(clock.at - Duration::from_secs(5)), kSomeDay);
  // The engine dates sender reports by the same clock, in NTP seconds.
  ASSERT_TRUE(StackInternals::engine(stack->inner().stack).media_wall_clock);
  // Both halves of the pair are compared, the Unix time and the instant it belongs to; an equal
  // time tied to another instant would make the two clocks drift apart by a constant.
  EXPECT_EQ(StackInternals::engine(stack->inner().stack).media_wall_clock->unix_seconds, kSomeDay);
  EXPECT_EQ(StackInternals::engine(stack->inner().stack).media_wall_clock->at, clock.at);

  // A later call without a time keeps the clock and still replaces the rest.
  c.unix_seconds = 0;
  c.freshness_seconds = 300;
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 2000), TOVREK_STATUS_OK) << last_error_text();
  // The instant is still the one from the call at 1000 ms. Pairing the old time with the new
  // reading of 2000 ms would have set the clock back by a second.
  EXPECT_EQ(StackInternals::agent(stack->inner().stack).wall_clock()->at, clock.at);
  EXPECT_EQ(AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust()->freshness_seconds,
            300u);
}

// The settings are replaced by each successful call, while the replay cache is kept. The test
// tells the two apart by re-reading the trust after a call and comparing the cache by address.
TEST_F(StackFixture, StirDefaultsAndTheReplayCacheThatStays) {
  TovrekStirConfig c = stir_config();
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 0), TOVREK_STATUS_OK) << last_error_text();
  const ua::StirTrust* trust =
      &*AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust();
  EXPECT_TRUE(trust->anchors.empty());
  // The config left this field at 0, and 60 seconds is what the stack put in its place. The
  // certificate wait of 4 seconds below comes about in the same way.
  EXPECT_EQ(trust->freshness_seconds, 60u);
  EXPECT_EQ(trust->certificate_wait, Duration::from_secs(4));
  EXPECT_EQ(trust->replay_bound, 1024u);
  EXPECT_FALSE(trust->accept_service_provider_codes);
  // The address is remembered to show later that this very object survives. A cache rebuilt on
  // reconfiguration would have forgotten the PASSporTs it had admitted, and they could be
  // presented again.
  const identity::ReplayCache* cache =
      &*AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).replay_cache();
  EXPECT_EQ(cache->bound(), 1024u);

  c.certificate_wait_ms = 1500;
  c.accept_service_provider_codes = TOVREK_TOGGLE_ON;
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 0), TOVREK_STATUS_OK);
  // The pointer is taken afresh because the call has installed new settings; the earlier one
  // should not be relied on after it.
  trust = &*AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust();
  // 1500 ms is split into 1 whole second and 500,000,000 ns, so both parts are checked to show
  // that the fraction is not lost.
  EXPECT_EQ(trust->certificate_wait.secs(), 1u);
  EXPECT_EQ(trust->certificate_wait.subsec_nanos(), 500'000'000u);
  EXPECT_TRUE(trust->accept_service_provider_codes);
  EXPECT_EQ(&*AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).replay_cache(), cache);

  // The previous call switched this on, so a false answer now shows that the setting is replaced
  // and not merely added to.
  c.accept_service_provider_codes = TOVREK_TOGGLE_OFF;
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 0), TOVREK_STATUS_OK);
  EXPECT_FALSE(AgentInternals::verifications(StackInternals::agent(stack->inner().stack))
                   .stir_trust()
                   ->accept_service_provider_codes);
}

TEST_F(StackFixture, StirAnchorsFromOpenssl) {
  // This guard comes before anchors(), which runs openssl and would otherwise keep its empty
  // results for the rest of the program.
  TOVREK_REQUIRE_OPENSSL();
  const Anchors& a = anchors();
  ASSERT_FALSE(a.p256_der.empty());
  ASSERT_FALSE(a.p256_pem.empty());
  ASSERT_FALSE(a.rsa_der.empty());

  // DER, and PEM blocks concatenated.
  TovrekStirConfig der = stir_config(&a.p256_der);
  ASSERT_EQ(tovrek_stack_stir(handle, &der, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust()->anchors.size(),
            1u);
  // The two blocks are the same certificate, and the count below is still 2: anchors are counted
  // as given, with no merging of duplicates.
  Bytes both = a.p256_pem;
  both.insert(both.end(), a.p256_pem.begin(), a.p256_pem.end());
  TovrekStirConfig c = stir_config(&both);
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust()->anchors.size(),
            2u);

  // A refused anchor installs nothing: the two stay.
  TovrekStirConfig rsa = stir_config(&a.rsa_der);
  EXPECT_EQ(tovrek_stack_stir(handle, &rsa, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "anchors: trust anchor key is not P-256");
  EXPECT_EQ(AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust()->anchors.size(),
            2u);

  // Unreadable anchors are reported before a bad toggle, a bad toggle
  // before a missing wall clock.
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
  // This config has two faults, unreadable anchors and a toggle of 5. The prefix of the error
  // shows which one is looked at first.
  TovrekStirConfig bad = stir_config(&garbage);
  bad.accept_service_provider_codes = 5;
  EXPECT_EQ(tovrek_stack_stir(handle, &bad, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(last_error_text().starts_with("anchors: ")) << last_error_text();
  TovrekStirConfig toggle = stir_config();
  toggle.accept_service_provider_codes = 3;
  toggle.unix_seconds = 0;
  EXPECT_EQ(tovrek_stack_stir(handle, &toggle, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "accept_service_provider_codes is 3, and a setting is 0 for the default, 1 for on or 2 for off");

  // A pointer without a length reads nothing: no anchors.
  TovrekStirConfig none = stir_config();
  // The length stays 0, so the bytes behind the pointer do not matter, although they would be
  // refused if parsed. The call succeeds and replaces the two anchors installed above with an
  // empty set.
  none.anchors = garbage.data();
  ASSERT_EQ(tovrek_stack_stir(handle, &none, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_TRUE(AgentInternals::verifications(StackInternals::agent(stack->inner().stack)).stir_trust()->anchors.empty());
}

// The cases pass a handle that names nothing, so an error about the config proves that the config
// was judged first. Were the handle looked up earlier, each case would report the handle instead.
TEST_F(StackFixture, StirConfigIsJudgedBeforeTheHandle) {
  struct Case {
    size_t size;
    size_t anchors_len;
    bool null_anchors;
    bool stray_byte;
    uint32_t status;
    const char* error;
  };
  // The known struct is 56 bytes. A declared 48 is too short; a declared 64 leaves 8 bytes to
  // inspect, from offset 56 to 63. The anchor limit is 4 MiB, 4194304 bytes, so 4194305 is the
  // first length over it.
  const std::vector<Case> cases = {
      {48, 0, false, false, TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_stir_config says it is 48 bytes and this build needs at least 56"},
      {64, 0, false, true, TOVREK_STATUS_NOT_SUPPORTED,
       "tovrek_stir_config carries 8 bytes this build does not know, and they are not zero, so something was set that "
       "nothing here reads"},
      {56, 4194305, false, false, TOVREK_STATUS_INVALID_ARGUMENT,
       "anchors is 4194305 bytes, and this ABI takes at most 4194304"},
      {56, 10, true, false, TOVREK_STATUS_INVALID_ARGUMENT, "anchors is null and says it is 10 bytes long"},
  };
  // One byte more than the limit is really allocated, so the length given in the third case is
  // true of the memory behind the pointer.
  static const std::vector<uint8_t> big(4194305, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The buffer is as long as the largest size declared in the table, so reading the extra bytes
    // of a 64-byte struct stays inside it.
    std::vector<uint8_t> memory(64, 0);
    TovrekStirConfig config = stir_config();
    config.size = c.size;
    config.anchors = c.null_anchors ? nullptr : big.data();
    config.anchors_len = c.anchors_len;
    std::memcpy(memory.data(), &config, sizeof config);
    // Offset 60 lies past the 56 known bytes but within the declared 64, so it can be noticed only
    // by checking the tail.
    if (c.stray_byte) memory[60] = 1;
    EXPECT_EQ(tovrek_stack_stir(TOVREK_HANDLE_NONE, reinterpret_cast<const TovrekStirConfig*>(memory.data()), 0),
              c.status);
    EXPECT_EQ(last_error_text(), c.error);
  }
  EXPECT_EQ(tovrek_stack_stir(handle, nullptr, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_stir_config is null");

  // A larger struct with zeroes past the known bytes reads as this one.
  std::vector<uint8_t> memory(64, 0);
  TovrekStirConfig config = stir_config();
  config.size = 64;
  std::memcpy(memory.data(), &config, sizeof config);
  // The real handle is used here, so OK means that the longer struct passed the size check and was
  // also applied.
  EXPECT_EQ(tovrek_stack_stir(handle, reinterpret_cast<const TovrekStirConfig*>(memory.data()), 0), TOVREK_STATUS_OK)
      << last_error_text();
}

// Exactly 4194304 bytes pass the length check and reach the parser, which refuses them because
// zeros are no certificate. The colon in "anchors: " tells the two apart: the length refusal reads
// "anchors is ...".
TEST_F(StackFixture, StirAcceptsTheLargestAnchorsAndParsesThem) {
  std::vector<uint8_t> largest(4194304, 0);
  TovrekStirConfig c{};
  c.size = sizeof c;
  c.anchors = largest.data();
  c.anchors_len = largest.size();
  c.unix_seconds = kSomeDay;
  EXPECT_EQ(tovrek_stack_stir(handle, &c, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(last_error_text().starts_with("anchors: ")) << last_error_text();
}

TEST(StackStir, AStackWithAMediaClockKeepsItsOwn) {
  testing::StackEvents events;
  TovrekStackConfig config = testing::stack_test_config(testing::record_stack_event, &events);
  // The media clock is set 100 seconds behind the time given to tovrek_stack_stir, so the checks
  // below can tell which of the two each clock holds.
  config.media_clock_unix_seconds = kSomeDay - 100;
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_stack_create(&config, &handle), TOVREK_STATUS_OK) << last_error_text();
  TovrekStirConfig c = stir_config();
  ASSERT_EQ(tovrek_stack_stir(handle, &c, 0), TOVREK_STATUS_OK) << last_error_text();
  auto stack = *api_stacks().lookup(handle);
  // The media clock stays the configured one, paired with the first reading.
  ASSERT_TRUE(StackInternals::engine(stack->inner().stack).media_wall_clock);
  EXPECT_EQ(StackInternals::engine(stack->inner().stack).media_wall_clock->unix_seconds, kSomeDay - 100);
  // The agent had no clock of its own and takes the time from the call, so the two clocks of this
  // stack differ by 100 seconds from here on.
  EXPECT_EQ(StackInternals::agent(stack->inner().stack).wall_clock()->unix_seconds, kSomeDay);
  // The test's own reference is dropped before the destroy, so that it does not keep the stack
  // alive past it.
  stack.reset();
  EXPECT_EQ(tovrek_stack_destroy(handle), TOVREK_STATUS_OK);
}

// The freshness window has no upper limit, and the cache remembers 1024
// PASSporTs: past that, an evicted PASSporT still inside the window passes.
TEST(StirReplayWindow, AWindowLongerThanTheCacheSpansLetsAnEvictedPassportBack) {
  identity::ReplayCache cache(1024);
  // The entries differ in their signature alone. Two bytes are needed to keep 0 to 1024 distinct:
  // 256 becomes 0, 1 and 1024 becomes 0, 4, whereas with the low byte alone both would equal
  // passport 0 and be refused as replays.
  auto passport = [](uint64_t n) {
    identity::ReplayEntry e;
    e.orig = "15551234567";
    e.dest_tn = {"15557654321"};
    e.signature[0] = static_cast<uint8_t>(n);
    e.signature[1] = static_cast<uint8_t>(n >> 8);
    e.iat = kSomeDay;
    return e;
  };
  // One day. The steps below span two seconds, so a PASSporT is let back in because of the
  // eviction and not because its window ran out.
  const uint64_t freshness = 86400;
  ASSERT_TRUE(cache.admit(passport(0), freshness, kSomeDay));
  // The same entry one second later is still remembered, and is refused as a replay.
  EXPECT_FALSE(cache.admit(passport(0), freshness, kSomeDay + 1));
  // With passport 0 this makes 1025 entries for 1024 places, so the last admission pushes out the
  // oldest, passport 0.
  for (uint64_t n = 1; n <= 1024; ++n) ASSERT_TRUE(cache.admit(passport(n), freshness, kSomeDay + 1));
  EXPECT_TRUE(cache.admit(passport(0), freshness, kSomeDay + 2));
}

}  // namespace
}  // namespace tovrek::ffi
