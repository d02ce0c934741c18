// Sends kept for a stream transport: an entry equal to a kept one (same
// kind, same subject) takes its place at the end; any other is appended.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "agent_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua::testing {
namespace {

// The handles differ in their first number only, which is enough to make them different dialogs.
const core::DialogHandle kDialogA{1, 1}, kDialogB{2, 1};

core::SharedBytes body(std::string_view text) { return std::make_shared<const Bytes>(text.begin(), text.end()); }

// The last field is 4 in each entry made here, so the NOTIFY cases differ in their event alone.
deferred::CallNotify notify(std::string event, core::DialogHandle dialog) {
  return {std::move(event), core::DialogRequestTemplate(core::Method(core::Method::Tag::Notify)), dialog, 4};
}

struct DeferCase {
  std::string_view name;
  DeferredSend kept;
  DeferredSend added;
  bool replaces;
};
// gtest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const DeferCase& c, std::ostream* os) { *os << c.name; }

class DeferSend : public ::testing::TestWithParam<DeferCase> {};

// Resubscription 99 matches no case's entry and sits between the two sends, which makes the
// position visible. An equal entry turns [kept, 99] into [99, added], size 2; a different one
// gives [kept, 99, added], size 3. Replacing in place would leave 99 at the back and fail.
TEST_P(DeferSend, AnEqualEntryTakesTheKeptOnesPlaceOthersQueueBehind) {
  const DeferCase& c = GetParam();
  Agent a = agent();
  AgentInternals::calls(a).keep_for_stream(c.kept);
  AgentInternals::calls(a).keep_for_stream(deferred::Resubscription{99});
  AgentInternals::calls(a).keep_for_stream(c.added);
  const std::vector<DeferredSend>& list = AgentInternals::calls(a).tables().deferred_sends;
  ASSERT_EQ(list.size(), c.replaces ? 2u : 3u);
  EXPECT_EQ(list.back().index(), c.added.index());
  EXPECT_TRUE(same_deferred_send(list.back(), c.added));
  // Only checked when nothing was replaced, since otherwise the front is the resubscription.
  if (!c.replaces) {
    EXPECT_EQ(list.front().index(), c.kept.index());
  }
}

// What counts as the subject depends on the kind. Acks with bodies "a" and "b" are equal because
// the dialog matches, PRACKs differ by 7 against 8, and two CallByes are equal through their 4
// although their dialogs differ. An ack and a BYE of one dialog are different kinds, so both stay.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeferSend,
    ::testing::Values(
        DeferCase{"AckOfTheSameDialog", deferred::DialogAck{kDialogA, body("a")}, deferred::DialogAck{kDialogA, body("b")},
                  true},
        DeferCase{"AckOfAnotherDialog", deferred::DialogAck{kDialogA, {}}, deferred::DialogAck{kDialogB, {}}, false},
        DeferCase{"ByeOfTheSameDialogIsNotItsAck", deferred::DialogAck{kDialogA, {}}, deferred::DialogBye{kDialogA},
                  false},
        DeferCase{"PrackOfTheSameProvisional", deferred::Prack{{kDialogA, {3, 1}, 7}, {}},
                  deferred::Prack{{kDialogA, {3, 1}, 7}, body("answer")}, true},
        DeferCase{"PrackOfTheNextRseq", deferred::Prack{{kDialogA, {3, 1}, 7}, {}},
                  deferred::Prack{{kDialogA, {3, 1}, 8}, {}}, false},
        DeferCase{"NotifyOfTheSameEvent", notify("refer;id=2", kDialogA), notify("refer;id=2", kDialogA), true},
        DeferCase{"NotifyOfAnotherEvent", notify("refer;id=2", kDialogA), notify("refer;id=3", kDialogA), false},
        DeferCase{"CallByeOfTheSameCall", deferred::CallBye{kDialogA, 4}, deferred::CallBye{kDialogB, 4}, true},
        DeferCase{"ResubscriptionOfTheSameSubscription", deferred::Resubscription{5}, deferred::Resubscription{5},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrek::ua::testing
