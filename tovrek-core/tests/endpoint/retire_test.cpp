/*
 * Tests how client transactions and dialogs are taken down, by calling the endpoint's internal
 * steps directly instead of feeding it messages. emit_output queues a machine's message and
 * reports whether the machine ended, end_transaction then removes the transaction and its table
 * entries, and report_invite_failure and finish_dialog raise the events that follow. The early
 * tests put bare transactions into the tables; the later ones start a real INVITE with place() and
 * add dialogs to its set with add_fork(). Calls held, sets alive and event order are the state
 * being guarded.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../transaction/client_fixture.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/transaction/invite_client.hpp"
#include "tovrek-core/transaction/non_invite_client.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// Built from 32 fixed bytes, 7 to 38, so each run starts alike. The clock is set by hand because
// several internal steps called below take no time argument. Helpers that return a value throw on
// failure, since ASSERT macros work only in functions returning void.
Endpoint retire_endpoint() {
  std::array<uint8_t, 32> e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i + 7);
  auto ep = Endpoint::create({}, ByteSpan(e.data(), e.size()));
  if (!ep) throw std::runtime_error(to_string(ep.error()));
  inside(*ep).set_now(ms(0));
  return std::move(*ep);
}

// Gives the reasons in the order they were recorded. A Call-ID with no record yields an empty
// list, the same as a record without decisions.
std::vector<std::string> reasons(const Endpoint& ep, std::string_view call_id) {
  std::vector<std::string> out;
  if (const auto* r = ep.decisions().find(call_id))
    for (const auto& d : r->decisions()) out.emplace_back(reason_text(d.reason));
  return out;
}

std::vector<EndpointEvent> retire_drain(Endpoint& ep) {
  std::vector<EndpointEvent> out;
  while (auto e = ep.poll_event()) out.push_back(std::move(*e));
  return out;
}

// Puts a transaction into the table and the key index without going through the endpoint's own
// start, so no message is queued and no decision recorded. That lets a test count from zero. The
// returned id carries slot and generation, which together tell a live transaction from an earlier
// one in the same slot.
TransactionId new_options(Endpoint& ep, Transport protocol = Transport::Udp, std::string_view branch = "z9hG4bKo1") {
  auto made = non_invite_client_new(inside(ep).non_invite_clients(), inside(ep).client_index(), options_request(branch),
                                    hop_on(protocol), ep.config().timers, ms(0));
  if (!made) throw std::runtime_error("not keyable");
  return TransactionId(TransactionKind::NonInviteClient, made->handle.index, made->handle.generation);
}

// The INVITE form of new_options; it creates no dialog set either, so tests that need one use
// place().
TransactionId new_invite(Endpoint& ep, Transport protocol = Transport::Udp) {
  auto made = invite_client_new(inside(ep).invite_clients(), inside(ep).client_index(), invite_request(), hop_on(protocol),
                                ep.config().timers, ms(0));
  if (!made) throw std::runtime_error("not keyable");
  return TransactionId(TransactionKind::InviteClient, made->handle.index, made->handle.generation);
}

TEST(EmitOutput, QueuesSharedBytesAndCountsOnlyFlaggedRetransmissions) {
  Endpoint ep = retire_endpoint();
  TransactionId id = new_options(ep);
  RawMessage request = options_request("z9hG4bKo1");
  Hop hop = hop_on(Transport::Udp);

  MachineOutput first;
  first.message = request;
  // An empty result means the machine has not ended. The last argument, not the message, decides
  // whether this counts as a retransmission: the same request is sent twice and only the second
  // call is counted.
  EXPECT_FALSE(inside(ep).emit_output(first, hop, id, false));
  EXPECT_EQ(ep.counters().requests_retransmitted, 0u);

  MachineOutput again;
  again.message = request;
  EXPECT_FALSE(inside(ep).emit_output(again, hop, id, true));
  EXPECT_EQ(ep.counters().requests_retransmitted, 1u);
  EXPECT_EQ(ep.counters().responses_retransmitted, 0u);
  // The count is kept per transaction as well as for the whole endpoint.
  EXPECT_EQ(inside(ep).non_invite_clients().slot(id.slot())->retransmissions, 1u);

  for (int i = 0; i < 2; ++i) {
    auto out = ep.poll_transmit();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->hop(), hop);
    EXPECT_EQ(out->bytes, request.shared_bytes());  // the same bytes, not a copy
  }
  EXPECT_FALSE(ep.poll_transmit());
  EXPECT_EQ(reasons(ep, "c2"), (std::vector<std::string>{"request.sent", "request.retransmitted"}));
}

TEST(EmitOutput, ServerSideCountsResponses) {
  Endpoint ep = retire_endpoint();
  TransactionId server(TransactionKind::NonInviteServer, 0, 0);  // no live transaction: only the stack counter
  MachineOutput out;
  out.message = response_to(200, "OPTIONS");
  // Flagged as a retransmission, so it raises the response counter. The next call has its flags
  // false and adds only a "response.sent" entry, which is why two messages are pending but one is
  // counted.
  inside(ep).emit_output(out, hop_on(Transport::Udp), server, true);
  inside(ep).run_server_actions(MachineOutput{response_to(200, "OPTIONS"), false, false, EndKind::None},
                        hop_on(Transport::Udp), server);
  EXPECT_EQ(ep.counters().responses_retransmitted, 1u);
  EXPECT_EQ(ep.counters().requests_retransmitted, 0u);
  EXPECT_EQ(ep.pending_transmits(), 2u);
  EXPECT_EQ(reasons(ep, "c1"), (std::vector<std::string>{"response.retransmitted", "response.sent"}));
}

// An ended machine with EndKind::None finished normally and maps to Completed. emit_output only
// reports the end and removes nothing, so one id can serve all three cases. With no message there
// is nothing to queue or record.
TEST(EmitOutput, MapsHowTheMachineEnded) {
  Endpoint ep = retire_endpoint();
  TransactionId id = new_options(ep);
  struct Case {
    EndKind kind;
    TransactionEnd end;
  };
  for (Case c : {Case{EndKind::None, TransactionEnd::Completed}, Case{EndKind::TimedOut, TransactionEnd::TimedOut},
                 Case{EndKind::TransportFailed, TransactionEnd::TransportFailed}}) {
    MachineOutput out;
    out.ended = true;
    out.end_kind = c.kind;
    EXPECT_EQ(inside(ep).emit_output(out, hop_on(Transport::Udp), id, false), c.end);
  }
  EXPECT_EQ(ep.pending_transmits(), 0u);
  EXPECT_TRUE(reasons(ep, "c2").empty());
}

TEST(EndTransaction, RetiresAClientTransactionOnce) {
  Endpoint ep = retire_endpoint();
  TransactionId id = new_options(ep);
  // No dialog has this handle; only the link from transaction to dialog matters, and it must
  // vanish with the transaction.
  inside(ep).link_dialog(id, DialogHandle{4, 0});
  inside(ep).end_transaction(id, TransactionEnd::Completed);
  EXPECT_FALSE(inside(ep).transaction_exists(id));
  EXPECT_EQ(inside(ep).client_index().size(), 0u);
  EXPECT_FALSE(inside(ep).dialog_of(id));
  auto events = retire_drain(ep);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_string(events[0]),
            "TransactionTerminated { transaction: NonInviteClient(non-INVITE client#0.0), reason: Completed }");

  inside(ep).end_transaction(id, TransactionEnd::Completed);  // stale: nothing
  EXPECT_TRUE(retire_drain(ep).empty());
  // The slot comes back with the next generation.
  TransactionId next = new_options(ep, Transport::Udp, "z9hG4bKo2");
  EXPECT_EQ(next.index, id.index);
  // Slot 0 is used again with generation 1, so an old id with generation 0 can never reach the new
  // transaction.
  EXPECT_EQ(next.generation, id.generation + 1);
}

TEST(EndTransaction, KeepsAKeyANewerTransactionTookOver) {
  Endpoint ep = retire_endpoint();
  TransactionId older = new_options(ep);
  // Both transactions share one key, and the index now points to the newer. Ending the older must
  // drop the key only if it still leads to the older; otherwise responses for the newer would find
  // nothing.
  TransactionId newer = new_options(ep);  // same branch and method
  inside(ep).end_transaction(older, TransactionEnd::TimedOut);
  auto found = inside(ep).client_index().find(ClientKey{"z9hG4bKo1", "OPTIONS"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, newer);
}

// The cancel tables are keyed by the INVITE's handle and hold their entries apart from the
// transaction, so ending it has to clear them too or they would stay behind for good.
TEST(EndTransaction, InviteLeavesTheCancelTables) {
  Endpoint ep = retire_endpoint();
  TransactionId id = new_invite(ep);
  InviteClientHandle invite{id.index, id.generation};
  inside(ep).cancelled_invites().insert(invite);
  inside(ep).cancel_reasons().emplace(invite, "SIP;cause=200");
  inside(ep).end_transaction(id, TransactionEnd::Completed);
  EXPECT_TRUE(inside(ep).cancelled_invites().empty());
  EXPECT_TRUE(inside(ep).cancel_reasons().empty());
  EXPECT_EQ(inside(ep).invite_client_state(id.slot()), std::nullopt);
}

TEST(ReportInviteFailure, InitialInviteRaisesFailedOnly) {
  Endpoint ep = retire_endpoint();
  TransactionId id = new_invite(ep);
  // No dialog is given, which marks this as an initial INVITE: the result is Failed, not
  // ReinviteFailed. The transaction itself is not ended here, so no termination event appears.
  inside(ep).report_invite_failure(InviteClientHandle{id.index, id.generation}, std::nullopt, RequestFailure::Timeout, "c1");
  auto events = retire_drain(ep);
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = events[0].get<endpoint_event::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->status);
  EXPECT_FALSE(failed->response);
  EXPECT_EQ(failed->reason, RequestFailure::Timeout);
  EXPECT_EQ(reasons(ep, "c1"), (std::vector<std::string>{"failure.timeout"}));

  // Without a Call-ID the decision has no call to belong to and goes to the stack's own record.
  inside(ep).report_invite_failure(InviteClientHandle{id.index, id.generation}, std::nullopt, RequestFailure::TransportFailed,
                           std::nullopt);
  ASSERT_EQ(ep.decisions().stack_record().decisions().size(), 1u);
  EXPECT_EQ(reason_text(ep.decisions().stack_record().decisions()[0].reason), "failure.transport");
}

// A whole INVITE on UDP that nobody answers, driven the way the timer pass
// drives it: every retransmission queued and counted, then the time-out.
TEST(ClientTransactionFlow, UnansweredInviteOnUdp) {
  // new_invite sends nothing, so the first INVITE is missing from the counts below: six messages
  // are six retransmissions.
  Endpoint ep = retire_endpoint();
  TransactionId id = new_invite(ep);
  std::vector<uint64_t> times;
  std::optional<TransactionEnd> end;
  while (!end) {
    auto due = ep.next_deadline();
    ASSERT_TRUE(due);
    inside(ep).set_now(*due);
    // The machine is looked up afresh on each round, so no pointer into the table is held across
    // the calls that change the endpoint.
    InviteClient* t = inside(ep).invite_clients().get(id.slot());
    MachineOutput out = t->on_timer(*due);
    // Read before out is moved from in the call below.
    bool retransmission = out.retransmission;
    if (out.message) times.push_back(due->since_origin().as_millis());
    end = inside(ep).emit_output(std::move(out), t->hop, id, retransmission);
  }
  EXPECT_EQ(*end, TransactionEnd::TimedOut);
  EXPECT_EQ(inside(ep).now(), ms(32'000));
  // emit_output has only told how the machine ended; the driver must retire it, or its deadline
  // would remain.
  inside(ep).end_transaction(id, *end);
  EXPECT_EQ(times, (std::vector<uint64_t>{500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(ep.counters().requests_retransmitted, 6u);
  EXPECT_EQ(ep.pending_transmits(), 6u);
  // Only the termination is raised. The matching Failed comes from report_invite_failure, which
  // this loop does not call.
  auto events = retire_drain(ep);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_string(events[0]),
            "TransactionTerminated { transaction: InviteClient(INVITE client#0.0), reason: TimedOut }");
  EXPECT_FALSE(ep.next_deadline());
}

}  // namespace
}  // namespace tovrek::core

namespace tovrek::core {
namespace {

using namespace testing;

// The To tag tells forks apart: each new tag answering the same INVITE is another dialog. The
// reason phrase stays "Ringing" even for a 200, since only the number counts.
RawMessage ringing(std::string_view tag, int status = 180) {
  std::string start = "SIP/2.0 " + std::to_string(status) + " Ringing";
  std::string to = "To: <sip:bob@b.example>;tag=" + std::string(tag);
  return message(start, {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinvite1;rport",
                         "From: <sip:alice@a.example>;tag=f1", to, "Call-ID: c1", "CSeq: 7 INVITE",
                         "Contact: <sip:bob@192.0.2.20>", "Content-Length: 0"});
}

struct RetirePlaced {
  InviteClientHandle invite;
  DialogSetHandle set;
};

// Starts the INVITE through the endpoint, so its dialog set exists before any answer arrives. The
// send queue is emptied here, which lets later tests expect zero pending messages.
RetirePlaced place(Endpoint& ep) {
  auto h = inside(ep).start_invite(invite_request(), hop_on(Transport::Udp), ms(0));
  if (!h) throw std::runtime_error(to_string(h.error()));
  while (ep.poll_transmit()) {
  }
  return {*h, *inside(ep).dialog_sets().find(*h)};
}

// Adds a dialog in two steps, as a response would: the set works out the dialog from the message,
// then the endpoint stores it. A 180 gives an early dialog and a 200 a confirmed one. Anything but
// a newly created dialog throws.
DialogHandle add_fork(Endpoint& ep, DialogSetHandle set, std::string_view tag, int status = 180) {
  auto update = dialog_from_response(*inside(ep).dialog_sets().get(set), ringing(tag, status).view(), true);
  if (!update || update->kind != SetUpdate::Kind::Created) throw std::runtime_error("no fork");
  return *inside(ep).insert_fork(set, *update->id, hop_on(Transport::Udp));
}

TEST(EndTransaction, InviteEndFinishesEarlyForksFirst) {
  Endpoint ep = retire_endpoint();
  RetirePlaced p = place(ep);
  EXPECT_EQ(inside(ep).calls_held(), 1u);  // held open while unanswered
  DialogHandle early = add_fork(ep, p.set, "e1");
  DialogHandle confirmed = add_fork(ep, p.set, "c2", 200);
  // The unanswered INVITE held one call by itself. The first fork takes over that place and the
  // second adds one, so the count is 2, not 3.
  EXPECT_EQ(inside(ep).calls_held(), 2u);
  retire_drain(ep);

  // Early forks cannot outlive the INVITE and are finished before its own event is queued. One of
  // two calls goes, leaving 1.
  inside(ep).end_transaction(p.invite, TransactionEnd::Completed);
  auto events = retire_drain(ep);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_string(events[0]), "DialogTerminated { dialog: " + to_string(early) + ", reason: Abandoned }");
  EXPECT_TRUE(events[1].get<endpoint_event::TransactionTerminated>());
  EXPECT_FALSE(inside(ep).dialog(early));
  // The confirmed fork lives on in its set, which outlives its transaction.
  ASSERT_TRUE(inside(ep).dialog(confirmed));
  EXPECT_FALSE(inside(ep).dialog_sets().find(p.invite));
  EXPECT_EQ(inside(ep).calls_held(), 1u);
  EXPECT_EQ(inside(ep).dialog_sets().live(), 1u);
  EXPECT_EQ(ep.decisions().find("c1")->decisions().back().reason, DecisionReason::DialogDestroyed);

  // Its last dialog gone, the set goes too.
  inside(ep).finish_dialog(confirmed, DialogEnd::LocalBye);
  EXPECT_EQ(inside(ep).dialog_sets().live(), 0u);
  EXPECT_EQ(inside(ep).calls_held(), 0u);
  // The id is made of Call-ID, local tag and remote tag; "c2" is the fork's tag.
  EXPECT_FALSE(inside(ep).find_dialog(DialogId{"c1", "f1", "c2"}));
}

// With no fork to carry the call on, ending the INVITE must release both its set and the place it
// held, or the count would stay at 1.
TEST(EndTransaction, UnansweredInviteStopsHoldingACall) {
  Endpoint ep = retire_endpoint();
  RetirePlaced p = place(ep);
  EXPECT_EQ(inside(ep).calls_held(), 1u);
  inside(ep).end_transaction(p.invite, TransactionEnd::TimedOut);
  EXPECT_EQ(inside(ep).calls_held(), 0u);
  EXPECT_EQ(inside(ep).dialog_sets().live(), 0u);
}

// The held call passes from the INVITE to its fork and back, so the count reads 1 throughout. Were
// the place not taken back, a call still waiting for an answer would count as none.
TEST(FinishDialog, LastForkOfAWaitingInviteHoldsTheCallAgain) {
  Endpoint ep = retire_endpoint();
  RetirePlaced p = place(ep);
  DialogHandle fork = add_fork(ep, p.set, "e1");
  EXPECT_EQ(inside(ep).calls_held(), 1u);
  if (Dialog* d = inside(ep).dialog_mut(fork)) d->state = DialogState::Terminated;
  inside(ep).finish_dialog(fork, DialogEnd::Refused);
  EXPECT_EQ(inside(ep).calls_held(), 1u);  // the INVITE still waits for its answer
  // The mark shows that the set itself is holding the call again.
  EXPECT_TRUE(inside(ep).dialog_sets().get(p.set)->counting_mark);
  retire_drain(ep);
  inside(ep).finish_dialog(fork, DialogEnd::Refused);  // stale: nothing
  EXPECT_TRUE(retire_drain(ep).empty());
}

TEST(FinishDialog, EndDialogClosesWithoutSending) {
  Endpoint ep = retire_endpoint();
  RetirePlaced p = place(ep);
  DialogHandle dialog = add_fork(ep, p.set, "c2", 200);
  retire_drain(ep);
  // Closes the dialog locally: the event says Closed and no BYE is queued. A second call on the
  // same handle does nothing.
  ep.end_dialog(dialog);
  auto events = retire_drain(ep);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_string(events[0]), "DialogTerminated { dialog: " + to_string(dialog) + ", reason: Closed }");
  EXPECT_EQ(ep.pending_transmits(), 0u);
  ep.end_dialog(dialog);
  EXPECT_TRUE(retire_drain(ep).empty());
}

TEST(ReportInviteFailure, TimedOutReinviteEndsItsDialog) {
  Endpoint ep = retire_endpoint();
  RetirePlaced p = place(ep);
  DialogHandle dialog = add_fork(ep, p.set, "c2", 200);
  // Handle 9.0 has no transaction behind it. The entry alone ties it to the dialog, which is
  // enough to make it a re-INVITE.
  inside(ep).placed_invites().insert(InviteClientHandle{9, 0}, dialog, invite_request());
  retire_drain(ep);
  inside(ep).report_invite_failure(InviteClientHandle{9, 0}, dialog, RequestFailure::Timeout, "c1");
  auto events = retire_drain(ep);
  ASSERT_EQ(events.size(), 2u);
  const auto* failed = events[0].get<endpoint_event::ReinviteFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->dialog, dialog);
  EXPECT_EQ(failed->reason, RequestFailure::Timeout);
  EXPECT_FALSE(failed->status);
  // A re-INVITE that times out takes its established dialog with it, reason Gone, after the
  // failure has been reported. The entry in the placed invites goes as well.
  EXPECT_EQ(to_string(events[1]), "DialogTerminated { dialog: " + to_string(dialog) + ", reason: Gone }");
  EXPECT_FALSE(inside(ep).dialog(dialog));
  EXPECT_FALSE(inside(ep).placed_invites().of_dialog(dialog));
}

}  // namespace
}  // namespace tovrek::core
