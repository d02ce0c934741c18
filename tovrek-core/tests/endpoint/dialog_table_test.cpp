/*
 * Checks how an endpoint stores its dialogs, finds them and counts them against its limit. A
 * dialog made from a far-end request is stored by insert_dialog. The forks of a placed INVITE live
 * in a DialogSet, and insert_fork gives a handle that leads to a fork through its set. Both kinds
 * of handle are then used with the same lookups. The tests reach the endpoint's internals through
 * inside(ep), while dialog_identity is called on the endpoint itself.
 */
#include <gtest/gtest.h>

#include <array>

#include "dialog_fixture.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using testing::answer;
using testing::incoming;
using testing::placed_invite;

// The seed is 32 fixed bytes, so runs do not differ. The limit is a parameter so that a test can
// reach it with very few calls.
Endpoint make_table_endpoint(uint64_t max_dialogs = 128) {
  std::array<uint8_t, 32> e{};
  e.fill(3);
  EndpointConfig c;
  c.max_dialogs = max_dialogs;
  return std::move(*Endpoint::create(c, ByteSpan(e.data(), e.size())));
}

Hop tls_hop() { return Hop{*SocketAddress::parse("198.51.100.1:5061"), std::nullopt, 2, Transport::Tls}; }

// Its identity is Call-ID "cid2", local tag "mytag" and remote tag "rtag", with remote number 7
// and no local number yet.
Dialog uas_dialog() {
  return dialog_from_request(incoming("INVITE", 7, {"Contact: <sip:bob@198.51.100.7>"}).view(), "mytag",
                             StatusCode(200), false)
      .value();
}

// A placed INVITE's set with forks "a" and "b".
DialogSetHandle forked_set(Endpoint& ep, InviteClientHandle invite = {0, 0}) {
  // The responses add the forks to the stored set in place, "a" at index 0 and "b" at index 1.
  // They have no table entry until a test calls insert_fork.
  auto h = inside(ep).dialog_sets().insert(DialogSet(invite, placed_invite(), false));
  DialogSet* set = inside(ep).dialog_sets().get(h);
  for (auto tag : {"a", "b"}) EXPECT_TRUE(dialog_from_response(*set, answer("180 Ringing", tag).view(), true));
  return h;
}

TEST(EndpointDialogs, ForksResolveThroughTheirSet) {
  Endpoint ep = make_table_endpoint();
  DialogSetHandle sh = forked_set(ep);
  // Tags match without regard to case, so "LTAG" and "B" find the fork stored as "ltag" and "b".
  auto fork = inside(ep).insert_fork(sh, DialogId{"cid1", "LTAG", "B"}, tls_hop()).value();
  // The set has no fork tagged "c"; insert_fork does not create one and returns nullopt.
  EXPECT_EQ(inside(ep).insert_fork(sh, DialogId{"cid1", "ltag", "c"}, std::nullopt), std::nullopt);
  auto own = inside(ep).insert_dialog(uas_dialog(), std::nullopt);

  ASSERT_NE(inside(ep).dialog(fork), nullptr);
  EXPECT_EQ(inside(ep).dialog(fork)->id.remote_tag, "b");
  // The fork was entered with a TLS hop and the other dialog with none, so only the fork has a
  // protocol to report.
  EXPECT_EQ(inside(ep).transport_protocol(fork, std::nullopt), Transport::Tls);
  EXPECT_EQ(inside(ep).transport_protocol(own, std::nullopt), std::nullopt);
  EXPECT_EQ(inside(ep).find_dialog(DialogId{"cid1", "ltag", "B"}), fork);
  EXPECT_EQ(inside(ep).find_dialog(DialogId{"cid2", "MyTag", "RTAG"}), own);
  // A missing remote tag is not a wildcard: the id without one does not find the dialog tagged
  // "rtag".
  EXPECT_EQ(inside(ep).find_dialog(DialogId{"cid2", "mytag", std::nullopt}), std::nullopt);
  // The slot is right but the generation is one ahead, so the handle resolves to null and not to
  // the dialog in that slot.
  EXPECT_EQ(inside(ep).dialog(DialogHandle{own.index, own.generation + 1}), nullptr);

  // The handle leads to the fork inside the set, not to a copy, so the change shows up in
  // forks[1].
  inside(ep).dialog_mut(fork)->state = DialogState::Confirmed;
  EXPECT_EQ(inside(ep).dialog_sets().get(sh)->forks[1].state, DialogState::Confirmed);
  // The set has two forks but only "b" was entered, hence one entry.
  EXPECT_EQ(inside(ep).dialog_sets().get(sh)->entries, 1u);
  // Freeing the set ends its forks too: the old handle gives null and the INVITE no longer finds
  // the set.
  inside(ep).dialog_sets().free(sh);
  EXPECT_EQ(inside(ep).dialog(fork), nullptr);
  EXPECT_EQ(ep.dialog_identity(fork), std::nullopt);
  EXPECT_EQ(inside(ep).dialog_sets().find(InviteClientHandle{0, 0}), std::nullopt);
}

TEST(EndpointDialogs, IdentityIsACopy) {
  Endpoint ep = make_table_endpoint();
  auto h = inside(ep).insert_dialog(uas_dialog(), std::nullopt);
  // The first request takes number 1, which gives the identity a local number to show beside the
  // remote 7.
  inside(ep).dialog_mut(h)->next_request(Method::Tag::Bye).value();
  auto id = ep.dialog_identity(h).value();
  EXPECT_EQ(id.local_seq, 1u);
  EXPECT_EQ(id.remote_seq, 7u);
  EXPECT_EQ(id.remote_target.text(), "sip:bob@198.51.100.7");
  EXPECT_EQ(id.call_id, "cid2");
  EXPECT_EQ(id.local_tag, "mytag");
  EXPECT_EQ(id.remote_tag, "rtag");
  EXPECT_TRUE(id.route_set.empty());
  EXPECT_FALSE(id.secure);
  EXPECT_EQ(id.state, DialogState::Confirmed);
  inside(ep).dialog_mut(h)->state = DialogState::Terminated;
  EXPECT_EQ(id.state, DialogState::Confirmed);
  inside(ep).dialogs().remove(h);
  EXPECT_EQ(ep.dialog_identity(h), std::nullopt);
}

TEST(EndpointDialogs, APlacedInviteCountsUntilItHasADialog) {
  Endpoint ep = make_table_endpoint(2);
  EXPECT_EQ(inside(ep).calls_held(), 0u);
  inside(ep).insert_dialog(uas_dialog(), std::nullopt);  // one established call
  EXPECT_FALSE(inside(ep).at_dialog_limit());

  // A placed INVITE without a fork entry is marked as held open and counts as a call: 1 dialog + 1
  // mark = 2, which reaches the limit of 2.
  auto sh = inside(ep).dialog_sets().insert(DialogSet(InviteClientHandle{4, 0}, placed_invite(), false));
  EXPECT_EQ(inside(ep).dialog_sets().held_open(), 1u);
  EXPECT_EQ(inside(ep).calls_held(), 2u);
  EXPECT_TRUE(inside(ep).at_dialog_limit());

  // Its first fork entry takes the place of the mark; a second adds a call.
  DialogSet* set = inside(ep).dialog_sets().get(sh);
  ASSERT_TRUE(dialog_from_response(*set, answer("180 Ringing", "a").view(), true));
  ASSERT_TRUE(dialog_from_response(*set, answer("180 Ringing", "b").view(), true));
  inside(ep).insert_fork(sh, DialogId{"cid1", "ltag", "a"}, std::nullopt);
  EXPECT_EQ(inside(ep).dialog_sets().held_open(), 0u);
  EXPECT_EQ(inside(ep).calls_held(), 2u);
  // The second fork has no mark left to replace, so the count goes from 2 to 3. It passes the
  // limit of 2, since insert_fork does not refuse a fork for being over it.
  inside(ep).insert_fork(sh, DialogId{"cid1", "ltag", "b"}, std::nullopt);
  EXPECT_EQ(inside(ep).calls_held(), 3u);

  // Marks move the count only for their own set: clearing an unmarked set
  // never lowers what another set raised.
  auto other = inside(ep).dialog_sets().insert(DialogSet(InviteClientHandle{5, 0}, placed_invite(), false));
  EXPECT_EQ(inside(ep).dialog_sets().held_open(), 1u);
  set = inside(ep).dialog_sets().get(sh);  // the insert may have moved it
  // This set lost its mark to its first fork entry, so clearing it again must not touch the mark
  // raised by the other set.
  inside(ep).dialog_sets().clear_mark(*set);
  EXPECT_EQ(inside(ep).dialog_sets().held_open(), 1u);
  inside(ep).dialog_sets().free(other);
  EXPECT_EQ(inside(ep).dialog_sets().held_open(), 0u);
  // Clearing once more at zero leaves the count at zero.
  inside(ep).dialog_sets().clear_mark(*set);
  EXPECT_EQ(inside(ep).dialog_sets().held_open(), 0u);

  // An incoming INVITE still waiting for its answer is a call as well: 1 dialog + 2 forks + 1
  // unanswered = 4.
  inside(ep).unanswered_invites().insert(InviteServerHandle{0, 0});
  EXPECT_EQ(inside(ep).calls_held(), 4u);
}

TEST(EndpointDialogs, ASetLeavesItsIndexButStaysForItsForks) {
  Endpoint ep = make_table_endpoint();
  InviteClientHandle invite{1, 0};
  DialogSetHandle sh = forked_set(ep, invite);
  auto fork = inside(ep).insert_fork(sh, DialogId{"cid1", "ltag", "a"}, std::nullopt).value();
  EXPECT_EQ(inside(ep).dialog_sets().of_invite(invite), inside(ep).dialog_sets().get(sh));
  // unindex only drops the lookup by INVITE. The set has to stay live, because the fork's handle
  // still resolves through it.
  inside(ep).dialog_sets().unindex(invite);
  EXPECT_EQ(inside(ep).dialog_sets().of_invite(invite), nullptr);
  EXPECT_NE(inside(ep).dialog(fork), nullptr);
  EXPECT_EQ(inside(ep).dialog_sets().live(), 1u);
}

}  // namespace
}  // namespace tovrek::core
