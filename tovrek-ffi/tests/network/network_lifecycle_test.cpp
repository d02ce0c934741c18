// The network lifecycle exports: the change classes of two link states, the
// address requests a new address brings, the suspension counts, and the
// keep-alives a resumption leaves running.
#include <algorithm>
#include <cstring>
#include <variant>

#include <gtest/gtest.h>

#include "testing/agent_internals.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/config_effects.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"
#include "tovrek-ffi/tests/support/signalling_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/records.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
using tovrek::ua::testing::AgentInternals;
namespace {

using testing::AccountTexts;
using testing::hand_out_all;
using testing::last_error_text;
using testing::registrar_response;
using testing::SignallingFixture;

// One side of a network change. The address is a bare literal without port or brackets, and an
// empty address or interface means that side does not name one.
struct Side {
  uint32_t link;
  const char* address;
  const char* interface;
  uint32_t resolves;
};

::TovrekStatus change(TovrekHandle stack, const Side& from, const Side& to, uint32_t* out) {
  // The strings go through strlen, so an unnamed address or interface must be an empty string, not
  // null.
  return tovrek_stack_network_changed(stack, from.link, from.address, std::strlen(from.address), from.interface,
                                      std::strlen(from.interface), from.resolves, to.link, to.address,
                                      std::strlen(to.address), to.interface, std::strlen(to.interface), to.resolves, 0,
                                      out);
}

// The cases also fix which class wins when several things differ. With no link after the change,
// the address and interface differ too, yet the answer is INTERFACE_LOST. A different interface
// counts as an address change even when the address is the same. Losing name resolution has a
// class of its own, while regaining it is reported as a link change.
TEST_F(SignallingFixture, NetworkChangeClasses) {
  const Side wifi{1, "192.0.2.10", "en0", 1};
  struct Case {
    const char* name;
    Side from;
    Side to;
    uint32_t expected;
  } cases[] = {
      {"identical sides", wifi, wifi, TOVREK_NETWORK_CHANGE_NONE},
      {"names stop resolving", wifi, {1, "192.0.2.10", "en0", 0}, TOVREK_NETWORK_CHANGE_RESOLUTION_LOST},
      {"only the link", wifi, {2, "192.0.2.10", "en0", 1}, TOVREK_NETWORK_CHANGE_LINK},
      {"names resolve again", {1, "192.0.2.10", "en0", 0}, wifi, TOVREK_NETWORK_CHANGE_LINK},
      {"a new address", wifi, {1, "192.0.2.11", "en0", 1}, TOVREK_NETWORK_CHANGE_ADDRESS},
      {"a new interface", wifi, {1, "192.0.2.10", "en1", 1}, TOVREK_NETWORK_CHANGE_ADDRESS},
      {"no link after", wifi, {0, "192.0.2.11", "en5", 1}, TOVREK_NETWORK_CHANGE_INTERFACE_LOST},
      {"neither side named", {3, "", "", 1}, {3, "", "", 1}, TOVREK_NETWORK_CHANGE_NONE},
  };
  for (const Case& c : cases) {
    uint32_t out = 0;
    ASSERT_EQ(change(stack, c.from, c.to, &out), TOVREK_STATUS_OK) << c.name << ": " << last_error_text();
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // The class is optional output: a caller that does not want it may pass null.
  EXPECT_EQ(change(stack, wifi, wifi, nullptr), TOVREK_STATUS_OK);
}

TEST_F(SignallingFixture, NetworkChangeRefusalsComeBeforeTheStack) {
  struct Case {
    Side from;
    Side to;
    const char* message;
  } cases[] = {
      {{5, "", "", 1}, {1, "", "", 1}, "from_link is 5, which is not a TOVREK_LINK this library names"},
      {{1, "192.0.2.1:5060", "", 1}, {1, "", "", 1},
       "from_address is 192.0.2.1:5060, which is not an IPv4 or IPv6 literal"},
      {{1, "", "", 1}, {1, "[2001:db8::1]", "", 1}, "to_address is [2001:db8::1], which is not an IPv4 or IPv6 literal"},
  };
  // The handle names no stack, so a refusal that talks about the link or the address shows that
  // both sides are checked before the stack is looked up.
  for (const Case& c : cases) {
    // 77 is a marker: finding it unchanged afterwards proves that a refused call leaves the output
    // alone.
    uint32_t out = 77;
    EXPECT_EQ(change(TOVREK_HANDLE_NONE, c.from, c.to, &out), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.message);
    EXPECT_EQ(out, 77u);
  }
}

// The calls are planted straight into the agent's call table, which gives each one an exact state
// without any signalling. The change then goes through the exported function, and the agent's own
// event queue shows which calls it picked.
TEST_F(SignallingFixture, ANewAddressAsksForEverySelectedCallsAddressInCallOrder) {
  auto api = api_stacks().lookup(stack);
  ASSERT_TRUE(api);
  ua::Agent& agent = StackInternals::agent((*api)->inner().stack);
  std::vector<ua::CallHandle> wanted;
  // Ringing is the one state here that must be passed over, which leaves three wanted calls.
  // Confirmed appears first and last, so a result grouped by state would not match the insertion
  // order.
  for (ua::CallState state : {ua::CallState::Confirmed, ua::CallState::Ringing, ua::CallState::Consulting,
                              ua::CallState::Confirmed}) {
    ua::CallRecord record;
    record.state = state;
    record.signalling.dialog = core::DialogHandle{1, 1};  // only calls in a dialog have an address to move
    auto ctx = agent.context();
    ua::CallHandle id = AgentInternals::calls(agent).insert_call(ctx, std::move(record));
    if (state != ua::CallState::Ringing) wanted.push_back(id);
  }
  // Drops whatever is already queued, so that the events read later come from the network change.
  while (agent.pop_event()) {
  }
  uint32_t out = 0;
  ASSERT_EQ(change(stack, {1, "192.0.2.10", "en0", 1}, {1, "192.0.2.11", "en0", 1}, &out), TOVREK_STATUS_OK);
  EXPECT_EQ(out, TOVREK_NETWORK_CHANGE_ADDRESS);
  std::vector<ua::CallHandle> asked;
  // Other kinds of event may sit in the same queue; they are popped and ignored.
  while (auto event = agent.pop_event()) {
    if (auto* w = std::get_if<ua::event::CallAddressWanted>(&event->value)) asked.push_back(w->call);
  }
  // Comparing whole vectors checks the order, and catches a missing or repeated call as well.
  EXPECT_EQ(asked, wanted);
}

TEST_F(SignallingFixture, SuspendingFillsItsCountsAndZeroesTheRest) {
  // Stands for a caller whose header declares a longer struct than this build knows: 32 known
  // bytes followed by 8 more.
  struct Larger {
    TovrekSuspending known;
    uint8_t tail[8];
  } larger;
  // The nonzero fill makes each zero found later something the call must have written. The size
  // has to be set after it, or the fill would overwrite it.
  std::memset(&larger, 0xAB, sizeof larger);
  larger.known.size = 40;
  ASSERT_EQ(tovrek_stack_suspending(stack, 0, &larger.known), TOVREK_STATUS_OK) << last_error_text();
  // The caller said 40 and reads back 32, which tells it how many bytes this build understands.
  // The 8 bytes past that are zeroed, not left as they were.
  EXPECT_EQ(larger.known.size, 32u);
  EXPECT_EQ(larger.known.unverified, 0u);
  EXPECT_EQ(larger.known.calls, 0u);
  for (uint8_t b : larger.tail) EXPECT_EQ(b, 0);

  TovrekSuspending small{};
  // One byte short of the minimum, so the call is refused as a version mismatch and not partly
  // filled.
  small.size = 31;
  EXPECT_EQ(tovrek_stack_suspending(stack, 0, &small), TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_suspending says it is 31 bytes and this build needs at least 32");
  EXPECT_EQ(tovrek_stack_suspending(stack, 0, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_suspending is null");
  EXPECT_EQ(tovrek_stack_resumed(stack, 0), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_stack_interface_lost(stack, 0), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_stack_name_resolution_lost(stack, 0), TOVREK_STATUS_OK);
  // This must come after the calls made at time 0. Once the clock stands at 100, a resume at 0
  // would run it backwards and is refused.
  EXPECT_EQ(tovrek_stack_cold_start(stack, 100), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_stack_resumed(stack, 0), TOVREK_STATUS_CLOCK_BEHIND) << "the cold start raised the clock to 100";
}


// A stack resumed at 1 s and polled each second for 330 s: when its last
// keep-alive left, in ms after the resume.
class ResumedStack : public SignallingFixture {
 protected:
  // Returns 0 both when no keep-alive was seen and when the last one left at the moment of the
  // resume. Time moves in steps of 1000 ms, so the result is a multiple of 1000 between 0 and
  // 330000.
  uint64_t last_keepalive_after_resume() {
    constexpr uint64_t kResumedAt = 1000;
    // EXPECT is needed here because the ASSERT macros return without a value, which a function
    // returning uint64_t cannot do.
    EXPECT_EQ(tovrek_stack_resumed(stack, kResumedAt), TOVREK_STATUS_OK) << last_error_text();
    uint64_t last = 0;
    for (uint64_t now = kResumedAt; now <= kResumedAt + 330000; now += 1000) {
      poll(now);
      // A keep-alive is recognised by its whole content, a double CRLF, so REGISTERs and other
      // messages do not count. A later one overwrites the time of an earlier one.
      for (const testing::HandedOut& h : hand_out_all(stack))
        if (h.bytes == "\r\n\r\n") last = now - kResumedAt;
    }
    return last;
  }
};

// A resumption whose ladder runs out: a trunk (no account registers) had
// nothing to wait for and keeps its keep-alives; a stack whose REGISTERs go
// unanswered gives them up. The host hears that the ladder gave up either way.
TEST_F(ResumedStack, KeepalivesFiveMinutesAfterAResumeRunOnlyWhereNoAccountRegisters) {
  struct Case {
    const char* name;
    bool registers;
    bool still_alive;
  };
  for (const Case& c : {Case{"trunk", false, true}, Case{"unanswered registrations", true, false}}) {
    SCOPED_TRACE(c.name);
    // Each case starts on a newly created stack. The events are cleared after that, so a recovery
    // event from the previous case cannot satisfy the check at the end.
    create(testing::stack_test_config(testing::record_signalling_event, &seen));
    seen.events.clear();
    AccountTexts texts;
    TovrekAccountConfig config = testing::alice_on_example_com(texts, "127.0.0.1:5070");
    // A zero length makes the registrar absent whatever its pointer holds, and that is what turns
    // this account into a trunk.
    if (!c.registers) config.registrar_len = 0;
    // With one keep-alive every 30 s, a stack that keeps them up must send at least one between
    // 300 s and 330 s, the stretch the final check looks at.
    config.keepalive_ms = 30000;
    TovrekHandle account = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_account_add(stack, &config, &account), TOVREK_STATUS_OK) << last_error_text();
    // The account is registered successfully before the resume. From then on the test answers
    // nothing, so the REGISTERs that follow the resume stay unanswered.
    if (c.registers) {
      ASSERT_EQ(tovrek_account_register(stack, account, 0), TOVREK_STATUS_OK) << last_error_text();
      poll(0);
      std::vector<testing::HandedOut> sent = hand_out_all(stack);
      // Stops the test here, since front() on an empty vector is undefined.
      ASSERT_FALSE(sent.empty());
      ASSERT_EQ(feed_datagram(registrar_response(sent.front().bytes, "200 OK",
                                                 "Contact: <sip:alice@127.0.0.1:5060>;expires=3600\r\n")),
                TOVREK_STATUS_OK);
    }
    // Flushes what is still due at time 0, so that it is not counted as sent after the resume.
    poll(0);
    hand_out_all(stack);
    const uint64_t last_keepalive = last_keepalive_after_resume();
    // The helper's 0 for no keep-alive at all also falls below the limit, so it counts as given
    // up.
    EXPECT_EQ(last_keepalive >= 300000, c.still_alive) << "last keep-alive " << last_keepalive << " ms after the resume";
    EXPECT_TRUE(std::any_of(seen.events.begin(), seen.events.end(),
                            [](const testing::SeenEvent& e) { return e.kind == TOVREK_EVENT_KIND_RECOVERY; }));
  }
}

// Beside a trunk, an account that names a registrar but awaits no
// registration (never registered, unregistered, refused with 403) gives
// the ladder nothing to wait for either: the trunk's keep-alives go on.
TEST_F(ResumedStack, ATrunksKeepalivesRunAfterAResumeBesideAnAccountThatAwaitsNoRegistration) {
  enum class Registrar : uint8_t { NeverAsked, Unregistered, Refused };
  struct Case {
    const char* name;
    Registrar registrar;
  };
  for (const Case& c : {Case{"never registered", Registrar::NeverAsked}, Case{"unregistered", Registrar::Unregistered},
                        Case{"refused 403", Registrar::Refused}}) {
    SCOPED_TRACE(c.name);
    create(testing::stack_test_config(testing::record_signalling_event, &seen));
    seen.events.clear();
    AccountTexts texts;
    TovrekAccountConfig trunk = testing::alice_on_example_com(texts, "127.0.0.1:5070");
    trunk.registrar_len = 0;
    trunk.keepalive_ms = 30000;
    TovrekHandle trunk_handle = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_account_add(stack, &trunk, &trunk_handle), TOVREK_STATUS_OK) << last_error_text();
    TovrekAccountConfig named = testing::alice_on_example_com(texts, "127.0.0.1:5072");
    // The second account gets its own identity and contact, so its registration is separate from
    // the trunk's.
    ACCOUNT_TEXT(texts, named, aor, "sip:bob@example.com");
    ACCOUNT_TEXT(texts, named, contact, "sip:bob@127.0.0.1:5060");
    TovrekHandle account = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_account_add(stack, &named, &account), TOVREK_STATUS_OK) << last_error_text();
    // A REGISTER, answered with `status`.
    const auto registered = [&](std::string_view status, std::string_view extra) {
      // The poll lets the stack produce its REGISTER, which is then looked up by its method,
      // because the trunk shares this stack and its traffic may be in the same batch.
      poll(0);
      std::vector<testing::HandedOut> sent = hand_out_all(stack);
      auto request = std::find_if(sent.begin(), sent.end(),
                                  [](const testing::HandedOut& h) { return h.bytes.starts_with("REGISTER "); });
      // A failed ASSERT inside the lambda leaves just the lambda; the test itself carries on.
      ASSERT_NE(request, sent.end());
      ASSERT_EQ(feed_datagram(registrar_response(request->bytes, status, extra)), TOVREK_STATUS_OK);
    };
    // Unregistered takes two exchanges: a 200 that grants the binding, then a 200 without a
    // Contact that confirms its removal. Refused takes one, and NeverAsked sends nothing.
    if (c.registrar != Registrar::NeverAsked) {
      ASSERT_EQ(tovrek_account_register(stack, account, 0), TOVREK_STATUS_OK) << last_error_text();
      if (c.registrar == Registrar::Refused) {
        registered("403 Forbidden", "");
      } else {
        registered("200 OK", "Contact: <sip:bob@127.0.0.1:5060>;expires=3600\r\n");
        poll(0);
        ASSERT_EQ(tovrek_account_unregister(stack, account, 0), TOVREK_STATUS_OK) << last_error_text();
        registered("200 OK", "");
      }
    }
    poll(0);
    hand_out_all(stack);
    const uint64_t last_keepalive = last_keepalive_after_resume();
    // If the ladder had waited for the second account, the trunk's keep-alives would have stopped
    // and the last one would fall short of 300 s.
    EXPECT_GE(last_keepalive, 300000u) << "last keep-alive " << last_keepalive << " ms after the resume";
  }
}

}  // namespace
}  // namespace tovrek::ffi
