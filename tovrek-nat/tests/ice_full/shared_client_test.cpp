// One TURN client shared by several relay users: events copied to each user,
// peers kept while any user wants them, and the allocation given back when
// the last user lets go.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/shared/turn_client.hpp"
#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

const SocketAddress kServer = addr("192.0.2.200:3478");
// The two peers differ in IP address and not just in port, because TURN permissions are granted
// per IP and a shared IP would give both peers one permission.
const SocketAddress kSharedPeer = addr("203.0.113.5:7000");
const SocketAddress kSharedPeer2 = addr("203.0.113.6:7000");

// Takes out the messages waiting at this moment. Calling it also clears the queue, so a later
// empty result proves that nothing new was sent.
std::vector<Bytes> drain(SharedTurnClient& shared) {
  std::vector<Bytes> out;
  while (auto b = shared.poll_transmit()) out.push_back(std::move(*b));
  return out;
}

// Fills the client with transaction ids until it has no room for more. The counter is passed by
// reference and carries on between calls, so an id is not handed out twice.
void top_up(SharedTurnClient& shared, uint32_t& next) {
  shared.with_client([&](TurnClient& c) {
    while (c.transaction_id_room() > 0) {
      TransactionId id{};
      store_be32(id.data(), 0x73686172);
      store_be32(id.data() + 8, next++);
      c.push_transaction_id(id);
    }
  });
}

// A Refresh carrying LIFETIME 0.
bool is_release(const Bytes& b) {
  // Bytes that do not parse as a whole STUN message count as not being a release.
  auto m = StunMessage::parse_whole(b);
  if (!m || m->method() != turn_method::Refresh) return false;
  auto lifetime = m->find(attr::Lifetime);
  // The length is checked before the value is read as a four-byte number.
  return lifetime && lifetime->value.size() == 4 && load_be32(lifetime->value.data()) == 0;
}

// Empties the queue of the user behind this handle and leaves the other users' copies alone.
std::vector<TurnEvent> take_all(SharedTurnClient& shared, const RelayUserHandle& h) {
  std::vector<TurnEvent> out;
  while (auto e = shared.take_event(h)) out.push_back(*e);
  return out;
}

// Starts each test with a shared client whose allocation is already made, and keeps the key needed
// to build answers the client will accept.
struct SharedAllocated : ::testing::Test {
  std::shared_ptr<SharedTurnClient> shared;
  LongTermKey key = md5_key();
  uint32_t next_id = 1000;

  void SetUp() override {
    Turn t;
    allocate_through_challenge(t);
    // The Allocated event still queued in the client does not reach any user.
    shared = SharedTurnClient::create(kServer, std::move(t.client));
    top_up(*shared, next_id);
  }
  void succeed_all(uint64_t ms) {
    // The messages are collected once before the loop, so a request that one of the answers sets
    // off waits for the next call. Ids are topped up after each answer to replace those the
    // requests have used.
    for (const Bytes& b : drain(*shared)) {
      shared->receive(answer(b, StunClass::SuccessResponse, nullptr, &key), at_ms(ms));
      top_up(*shared, next_id);
    }
  }
};

TEST_F(SharedAllocated, UsersGetTheirOwnCopiesOfEachEvent) {
  RelayUserHandle a = shared->add_user();
  RelayUserHandle b = shared->add_user();
  EXPECT_EQ(a.user_id(), 0u);
  EXPECT_EQ(b.user_id(), 1u);
  EXPECT_TRUE(take_all(*shared, a).empty());
  // Only a asks for this permission, yet both users are told when it is installed. The wish itself
  // is recorded for a alone, as the user lists at the end show.
  shared->want_permission(a, kSharedPeer.ip(), at_ms(1000));
  // The request left at 1000 and is repeated after 500 ms if no answer comes.
  EXPECT_EQ(shared->next_deadline(a), at_ms(1500));  // the request's retransmission
  succeed_all(1200);
  // Events pending since the receive: the users are due at once.
  EXPECT_EQ(shared->next_deadline(a), at_ms(1200));
  auto ea = take_all(*shared, a);
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(ea[0].kind, TurnEvent::Kind::PermissionInstalled);
  EXPECT_EQ(ea[0].address, kSharedPeer.ip());
  // Taking the events ends the immediate deadline for a, while b stays due at 1200 until it has
  // read its own copy.
  EXPECT_NE(shared->next_deadline(a), at_ms(1200));
  EXPECT_EQ(shared->next_deadline(b), at_ms(1200));
  EXPECT_EQ(take_all(*shared, b), ea);
  EXPECT_EQ(shared->users()[0].wanted_peers, std::vector<IpAddress>{kSharedPeer.ip()});
  EXPECT_TRUE(shared->users()[1].wanted_peers.empty());
}

TEST_F(SharedAllocated, PeerStaysWhileAnotherUserWantsItAndTheLastUserGivesTheAllocationBack) {
  RelayUserHandle a = shared->add_user();
  RelayUserHandle b = shared->add_user();
  shared->add_peer(a, kSharedPeer, at_ms(1000));
  shared->add_peer(b, kSharedPeer, at_ms(1000));
  shared->add_peer(a, kSharedPeer2, at_ms(1000));
  succeed_all(1000);
  // Three calls lead to two channels, since both users asked for the same first peer.
  ASSERT_TRUE(shared->inspect([](const TurnClient& c) { return c.channels().size(); }) == 2);

  // Peer 2 was wanted by a alone and goes with it. Nothing is sent at this point because b still
  // uses the allocation.
  shared->release_user(a, at_ms(2000));
  EXPECT_TRUE(a.released());
  EXPECT_EQ(shared->users().size(), 1u);
  // The peer b wants keeps its permission and channel; the other goes.
  shared->inspect([&](const TurnClient& c) {
    EXPECT_TRUE(c.has_live_permission(kSharedPeer.ip()));
    EXPECT_FALSE(c.has_live_permission(kSharedPeer2.ip()));
    ASSERT_EQ(c.channels().size(), 1u);
    EXPECT_EQ(c.channels()[0].peer, kSharedPeer);
  });
  EXPECT_TRUE(drain(*shared).empty());
  // Releasing twice does nothing.
  shared->release_user(a, at_ms(2000));
  EXPECT_EQ(shared->users().size(), 1u);

  shared->release_user(b, at_ms(3000));
  auto sent = drain(*shared);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_release(sent[0]));
  // No refresh stays planned after the release, as it would ask the server to keep what has just
  // been given back.
  EXPECT_FALSE(shared->inspect([](const TurnClient& c) { return c.refresh_deadline(); }));
  // The server's answer to the release takes the client to Closed.
  shared->receive(answer(sent[0], StunClass::SuccessResponse, nullptr, &key), at_ms(3100));
  EXPECT_EQ(shared->state(), TurnState::Closed);
}

TEST_F(SharedAllocated, DroppingAHandleRemovesItsUserAndSendsNothing) {
  RelayUserHandle a = shared->add_user();
  {
    RelayUserHandle b = shared->add_user();
    shared->add_peer(b, kSharedPeer, at_ms(1000));
    succeed_all(1000);
    // Three references: the fixture's pointer and one in each of the two handles. When b goes out
    // of scope the count falls to 2.
    EXPECT_EQ(shared.use_count(), 3);
  }
  EXPECT_EQ(shared.use_count(), 2);
  ASSERT_EQ(shared->users().size(), 1u);
  EXPECT_EQ(shared->users()[0].id, 0u);
  // Dropping a handle leaves the client's permissions as they are, unlike release_user, which
  // takes away those no other user wants.
  EXPECT_TRUE(shared->inspect([](const TurnClient& c) { return c.has_live_permission(kSharedPeer.ip()); }));
  // Even when the last user goes this way, no Refresh is sent and the allocation stays in place
  // for whoever still holds the client.
  a.drop();
  EXPECT_TRUE(shared->users().empty());
  EXPECT_TRUE(drain(*shared).empty());
  EXPECT_EQ(shared->state(), TurnState::Allocated);
  // Releasing a dropped handle does nothing either.
  shared->release_user(a, at_ms(2000));
  EXPECT_TRUE(drain(*shared).empty());
}

TEST_F(SharedAllocated, AFullQueueDropsItsOldestEvent) {
  RelayUserHandle a = shared->add_user();
  // Each granted permission is one event: 65 of them overflow the queue.
  for (uint8_t i = 0; i < 65; ++i) {
    shared->want_permission(a, IpAddress::v4({203, 0, 113, static_cast<uint8_t>(i + 1)}), at_ms(1000));
    succeed_all(1000);
  }
  auto events = take_all(*shared, a);
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(events.front().address, IpAddress::v4({203, 0, 113, 2}));
  EXPECT_EQ(events.back().address, IpAddress::v4({203, 0, 113, 65}));
}

TEST_F(SharedAllocated, WantedPeersAreBoundedLeastRecentlyAskedFirst) {
  RelayUserHandle a = shared->add_user();
  RelayUserHandle b = shared->add_user();
  // Maps a number to an address of its own: 65 becomes 10.1.0.65.
  auto peer = [](int i) { return IpAddress::v4({10, 1, uint8_t(i / 256), uint8_t(i % 256)}); };
  shared->want_permission(b, peer(1), at_ms(1000));
  // Fills a's list to its limit of 64 with peers 0 to 63.
  for (int i = 0; i < 64; ++i) shared->want_permission(a, peer(i), at_ms(1000));
  // Asked again: peer 0 becomes the most recent.
  shared->want_permission(a, peer(0), at_ms(1000));
  succeed_all(1000);
  // Two more: peers 1 and 2 leave a's list; only 2 loses its permission, as b wants 1.
  shared->want_permission(a, peer(64), at_ms(2000));
  shared->want_permission(a, peer(65), at_ms(2000));
  auto users = shared->users();
  ASSERT_EQ(users[0].wanted_peers.size(), 64u);
  EXPECT_EQ(users[0].wanted_peers.front(), peer(3));
  // The list now runs 3 to 63, which is 61 entries at indexes 0 to 60, followed by 0, 64 and 65.
  EXPECT_EQ(users[0].wanted_peers[61], peer(0));
  EXPECT_EQ(users[0].wanted_peers.back(), peer(65));
  shared->inspect([&](const TurnClient& c) {
    EXPECT_TRUE(c.has_live_permission(peer(0)));
    EXPECT_TRUE(c.has_live_permission(peer(1)));
    EXPECT_FALSE(c.has_live_permission(peer(2)));
    EXPECT_TRUE(c.has_live_permission(peer(3)));
    // Peers 0 to 65 were asked for, 66 in all, and only peer 2 was removed. Peers 64 and 65 are
    // counted although their requests have not been answered.
    EXPECT_EQ(c.permissions().size(), 65u);
  });
}

TEST_F(SharedAllocated, RelayedAddressOfTheBaseFamily) {
  EXPECT_EQ(shared->server_address(), kServer);
  EXPECT_EQ(shared->relayed_for_base(addr("10.0.0.1:5000")), addr("192.0.2.50:50000"));
  // The allocation has just an IPv4 relayed address, so an IPv6 base gets none. For an IPv4 base
  // the family decides, not the address itself.
  EXPECT_EQ(shared->relayed_for_base(addr("[2001:db8::1]:5000")), std::nullopt);
  EXPECT_EQ(shared->mapped_address(), addr("198.51.100.7:40000"));
  EXPECT_FALSE(shared->uses_stream());
}

TEST(SharedTurnClient, ReleasingTheOnlyUserWhileAllocatingSendsNothing) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  auto shared = SharedTurnClient::create(kServer, std::move(t.client));
  // Takes the Allocate request out of the queue, so that the empty queue checked below speaks for
  // the release alone.
  drain(*shared);
  RelayUserHandle a = shared->add_user();
  EXPECT_EQ(shared->relayed_for_base(addr("10.0.0.1:5000")), std::nullopt);
  // There is no allocation to give back yet, so the last user leaves without a message and the
  // client goes on allocating.
  shared->release_user(a, at_ms(100));
  EXPECT_TRUE(drain(*shared).empty());
  EXPECT_EQ(shared->state(), TurnState::Allocating);
}

TEST(SharedTurnClient, UnwrapsOnlyWithoutOtherHoldersOrUsers) {
  Turn t;
  allocate_through_challenge(t);
  auto shared = SharedTurnClient::create(kServer, std::move(t.client));
  RelayUserHandle a = shared->add_user();
  // The handle holds a reference: nothing comes out.
  {
    // The pointer is passed as a copy, so shared stays usable. With other holders around, the call
    // returns the pointer instead of the client.
    auto back = SharedTurnClient::try_unwrap(shared);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SharedTurnClient>>(back));
  }
  // Detaching ends the user and hands over the reference its handle held. After the reset below,
  // own is the last reference left.
  std::shared_ptr<SharedTurnClient> own = a.detach();
  shared.reset();
  EXPECT_TRUE(a.released());
  // The pointer has to be moved in, because a copy kept here would count as another holder and the
  // client would not come out.
  auto out = SharedTurnClient::try_unwrap(std::move(own));
  ASSERT_TRUE((std::holds_alternative<std::pair<SocketAddress, TurnClient>>(out)));
  auto& [server, client] = std::get<std::pair<SocketAddress, TurnClient>>(out);
  EXPECT_EQ(server, kServer);
  EXPECT_EQ(client.state(), TurnState::Allocated);
  EXPECT_EQ(client.relayed_addresses().at(0), addr("192.0.2.50:50000"));
}

}  // namespace
}  // namespace tovrek::nat
