// Our client and server against each other: every profile, lost flights on
// the virtual clock, the cookie exchange and the refusals of both roles.

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "tovrek-base/hex.hpp"

#include <set>

namespace tovrek::dtls {
namespace {

using namespace testing;

void expect_same_keys(const KeyedEvent& a, const KeyedEvent& b) {
  EXPECT_EQ(a.material.profile, b.material.profile);
  EXPECT_EQ(a.material.client_write_key.span().size(), b.material.client_write_key.span().size());
  auto eq = [](const SecretBytes& x, const SecretBytes& y) {
    return std::equal(x.span().begin(), x.span().end(), y.span().begin(), y.span().end());
  };
  EXPECT_TRUE(eq(a.material.client_write_key, b.material.client_write_key));
  EXPECT_TRUE(eq(a.material.server_write_key, b.material.server_write_key));
  EXPECT_TRUE(eq(a.material.client_write_salt, b.material.client_write_salt));
  EXPECT_TRUE(eq(a.material.server_write_salt, b.material.server_write_salt));
  EXPECT_FALSE(eq(a.material.client_write_key, a.material.server_write_key));
}

struct ProfileCase {
  uint16_t profile;
  size_t key, salt;
};

class EveryProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(EveryProfile, CompletesWithCookieExchange) {
  Pair p;
  auto c = p.client_config();
  c.srtp_profiles = {GetParam().profile};
  p.create(c, p.server_config());
  p.run();
  ASSERT_EQ(p.client->state(), EndpointState::Connected);
  ASSERT_EQ(p.server->state(), EndpointState::Connected);
  EXPECT_EQ(p.now, 0u);  // nothing lost, no timer needed
  auto* ck = keyed(p.client_events);
  auto* sk = keyed(p.server_events);
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->role, HandshakeRole::Client);
  EXPECT_EQ(sk->role, HandshakeRole::Server);
  EXPECT_EQ(ck->material.profile, GetParam().profile);
  EXPECT_EQ(ck->material.client_write_key.span().size(), GetParam().key);
  EXPECT_EQ(ck->material.server_write_salt.span().size(), GetParam().salt);
  expect_same_keys(*ck, *sk);
  EXPECT_FALSE(p.client->next_timeout());
  EXPECT_FALSE(p.server->next_timeout());
}

// The first copy of every flight is lost: the client's first hello, the
// HelloVerifyRequest, the cookie hello, the server flight, the client's second
// flight and the server's final flight. Each is sent again on its timer (or,
// for the server's final flight, when the client's second flight comes again).
TEST_P(EveryProfile, CompletesWhenEveryFlightIsLostOnce) {
  Pair p;
  auto c = p.client_config();
  c.srtp_profiles = {GetParam().profile};
  p.create(c, p.server_config());
  std::set<std::pair<int, uint32_t>> seen;
  std::vector<std::pair<int, uint32_t>> lost;
  p.drop = [&](int dir, size_t, ByteSpan d) {
    auto rec = read_record(d);
    if (!rec || (rec->content_type != kHandshake && rec->content_type != kChangeCipherSpec)) return false;
    // A flight is known by its first record: message type and message_seq, or
    // the ChangeCipherSpec that opens a final flight.
    uint32_t key = rec->content_type == kChangeCipherSpec
                       ? 0xFFFF
                       : (uint32_t{rec->fragment[0]} << 16) | load_be16(rec->fragment.data() + 4);
    bool first = seen.insert({dir, key}).second;
    if (first) lost.emplace_back(dir, key);
    return first;
  };
  p.run();
  ASSERT_EQ(p.client->state(), EndpointState::Connected) << p.now;
  ASSERT_EQ(p.server->state(), EndpointState::Connected);
  std::vector<std::pair<int, uint32_t>> flights{
      {0, kClientHello << 16 | 0},        // first hello
      {1, kHelloVerifyRequest << 16 | 0}, // the cookie
      {0, kClientHello << 16 | 1},        // the hello with the cookie
      {1, kServerHello << 16 | 1},        // the server flight
      {0, kCertificate << 16 | 2},        // the client's second flight
      {1, 0xFFFF},                        // the server's ChangeCipherSpec and Finished
  };
  EXPECT_EQ(lost, flights);
  auto* ck = keyed(p.client_events);
  auto* sk = keyed(p.server_events);
  ASSERT_TRUE(ck && sk);
  expect_same_keys(*ck, *sk);
  // The client resends its hello at 1 s (the cookie is lost) and 3 s; the
  // cookie hello keeps the backed-off 4 s timer (lost, resent at 7 s); the
  // server resends its flight at 8 s on its own 1 s timer; the second flight
  // keeps the client's 8 s timer; the server's retransmission at 10 s draws
  // the second flight again, whose final answer is lost; the client's timer
  // at 16 s brings the final flight from the connected server.
  EXPECT_EQ(p.now, 16000u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfile,
                         ::testing::Values(ProfileCase{1, 16, 14}, ProfileCase{2, 16, 14}, ProfileCase{7, 16, 12},
                                           ProfileCase{8, 32, 12}),
                         [](const auto& info) { return "profile" + std::to_string(info.param.profile); });

}  // namespace
}  // namespace tovrek::dtls
