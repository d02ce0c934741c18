// Candidate priorities, local preferences and foundations.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/candidate.hpp"
#include "tovrek-nat/ice/full/gather.hpp"

namespace tovrek::nat {
namespace {

// Dereferences the parse result unchecked, so it takes valid literals only.
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// The sum is type preference × 2^24 + local preference × 2^8 + (256 − component). For a host on
// component 1 that is 126 × 2^24 + 65535 × 2^8 + 255 = 2130706431, and component 2 gives one less.
// The other types use 110, 100 and 0.
TEST(CandidatePriority, TypePreferencesAndComponents) {
  EXPECT_EQ(candidate_priority(CandidateType::Host, 65535, 1), 2130706431u);  // 0x7EFFFFFF
  EXPECT_EQ(candidate_priority(CandidateType::Host, 65535, 2), 2130706430u);
  EXPECT_EQ(candidate_priority(CandidateType::PeerReflexive, 65535, 1), (110u << 24) + (65535u << 8) + 255u);
  EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, 65534, 1), (100u << 24) + (65534u << 8) + 255u);
  EXPECT_EQ(candidate_priority(CandidateType::Relayed, 65533, 1), (65533u << 8) + 255u);
  // The lowest possible value: type preference 0, local preference 0 and component 256, which
  // contributes 256 − 256 = 0.
  EXPECT_EQ(candidate_priority(CandidateType::Relayed, 0, 256), 0u);
}

TEST(CandidatePriority, LocalPreferencesOfOneBase) {
  // One STUN and one TURN server: host, srflx via STUN, relayed, srflx via
  // TURN and srflx from a stack mapping step down by one.
  const size_t S = 1, T = 1, j = 0, k = 0;
  // The first address takes the top value, and the candidates derived from it are lowered by 1,
  // then S + 1 = 2, then S + 1 + T = 3, then S + 2T + 1 = 4.
  uint16_t L = host_local_preference(0, S, T);
  EXPECT_EQ(L, 65535);
  EXPECT_EQ(lower_preference(L, j + 1), 65534);
  EXPECT_EQ(lower_preference(L, S + 1 + k), 65533);
  EXPECT_EQ(lower_preference(L, S + 1 + k + T), 65532);
  EXPECT_EQ(lower_preference(L, S + 2 * T + 1), 65531);
  // Further host addresses of the same stream and component.
  EXPECT_EQ(host_local_preference(1, S, T), 65531);
  // Address n starts n × (S + 2T + 1) below the top: 65535 − 2 × 4 = 65527. Without servers the
  // step is 1, as the next line shows.
  EXPECT_EQ(host_local_preference(2, S, T), 65527);
  EXPECT_EQ(host_local_preference(1, 0, 0), 65534);
}

// Subtraction stops at 0 instead of wrapping in 16 bits, where 3 − 4 would turn the lowest
// preference into the highest.
TEST(CandidatePriority, PreferencesNeverWrap) {
  EXPECT_EQ(lower_preference(3, 4), 0);
  EXPECT_EQ(lower_preference(65535, 65536), 0);
  EXPECT_EQ(lower_preference(65535, 65535), 0);
  // 40000 + 2 × 40000 + 1 = 120001 does not fit in 16 bits and is capped at 65535, so the second
  // address already falls to 0.
  EXPECT_EQ(preference_step(40000, 40000), 65535u);
  EXPECT_EQ(host_local_preference(1, 40000, 40000), 0);
  EXPECT_EQ(host_local_preference(2, 8, 8), 65535 - 2 * 25);
  EXPECT_EQ(host_local_preference(70000, 0, 0), 0);
  EXPECT_EQ(host_local_preference(65535, 0, 0), 0);
  EXPECT_EQ(host_local_preference(65534, 0, 0), 1);
}

// The table grows by one when a key is new, and the foundation is the key's one-based position in
// it as text. Known keys return their old number, so entries must keep their order.
TEST(Foundations, NumberedInOrderOfFirstUse) {
  std::vector<FoundationKey> table;
  FoundationKey host{CandidateType::Host, ip("192.0.2.1"), std::nullopt, 0};
  FoundationKey srflx{CandidateType::ServerReflexive, ip("192.0.2.1"), ip("198.51.100.1"), 0};
  EXPECT_EQ(lookup_foundation(table, host), "1");
  EXPECT_EQ(lookup_foundation(table, srflx), "2");
  // The same host IP on another port or component shares the foundation.
  EXPECT_EQ(lookup_foundation(table, host), "1");
  // Every part of the key counts.
  FoundationKey other_server = srflx;
  // Only the server differs from `srflx`, which is enough for a new foundation; so is having no
  // server at all.
  other_server.server = ip("198.51.100.2");
  EXPECT_EQ(lookup_foundation(table, other_server), "3");
  FoundationKey no_server = srflx;
  no_server.server.reset();
  EXPECT_EQ(lookup_foundation(table, no_server), "4");
  FoundationKey relayed{CandidateType::Relayed, ip("203.0.113.5"), ip("198.51.100.1"), 0};
  FoundationKey relayed_stream = relayed;
  // Same relay and server but another transport value, so the two relayed keys must not share a
  // number.
  relayed_stream.transport = 1;
  EXPECT_EQ(lookup_foundation(table, relayed), "5");
  EXPECT_EQ(lookup_foundation(table, relayed_stream), "6");
  // Families differ even when the bytes could agree.
  FoundationKey v6{CandidateType::Host, ip("::ffff:192.0.2.1"), std::nullopt, 0};
  // An IPv4-mapped IPv6 address is not taken for the IPv4 address it embeds.
  EXPECT_EQ(lookup_foundation(table, v6), "7");
  EXPECT_EQ(table.size(), 7u);
  EXPECT_EQ(lookup_foundation(table, srflx), "2");
  EXPECT_EQ(table.size(), 7u);
}

// The counter is raised before it is used, so 0 yields "~1". At 4294967295 it stays put rather
// than wrapping to 0, and further calls repeat that last foundation. The tilde keeps these apart
// from the plain numbers of the table.
TEST(Foundations, PeerReflexiveCounterStartsAtOneAndSaturates) {
  uint32_t counter = 0;
  EXPECT_EQ(next_prflx_foundation(counter), "~1");
  EXPECT_EQ(next_prflx_foundation(counter), "~2");
  counter = 4294967294u;
  EXPECT_EQ(next_prflx_foundation(counter), "~4294967295");
  EXPECT_EQ(next_prflx_foundation(counter), "~4294967295");
}

// The result is the pacing interval times the number of exchanges, but at least 500 ms: 50 ms × 10
// just meets the floor and 50 ms × 11 gives 550 ms.
TEST(GatheringRto, PacingTimesExchangesAtLeastHalfASecond) {
  Duration ta = Duration::from_millis(50);
  EXPECT_EQ(gathering_rto(ta, 0), Duration::from_millis(500));
  EXPECT_EQ(gathering_rto(ta, 10), Duration::from_millis(500));
  EXPECT_EQ(gathering_rto(ta, 11), Duration::from_millis(550));
  // A product too large for a duration falls back to the 500 ms floor, while the 30 seconds below
  // show that a large product that fits is kept.
  EXPECT_EQ(gathering_rto(Duration::max(), 2), Duration::from_millis(500));
  EXPECT_EQ(gathering_rto(Duration::from_secs(10), 3), Duration::from_secs(30));
}

}  // namespace
}  // namespace tovrek::nat
