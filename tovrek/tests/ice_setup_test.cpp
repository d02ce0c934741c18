/*
 * Checks how a call's ICE side is set up, from random credentials to the agent or responder a
 * session runs. Generators are built from fixed seeds, so a second one with the same seed
 * foretells the output, and counter() shows how many draws were spent. The tests start from the
 * description our_ice() gives and change single fields to reach a refusal or the lite variant. A
 * full description yields an agent with a generator of its own, while a lite one yields a
 * responder and spends no draw.
 */
#include "session_fixture.hpp"

namespace tovrek::engine {

using session::IceDescription;
using session::ice_agent_create;

namespace {

using engine::testing::our_ice;

const SocketAddress kIceMedia = *SocketAddress::parse("192.0.2.10:4000");

TEST(IceCredentialsGenerate, EightAndTwentyFourCharactersFromTheBase64Alphabet) {
  // Each byte of one draw picks a character by its low six bits.
  const std::array<uint8_t, 32> seed{9};
  crypto::Entropy generator(seed);
  crypto::Entropy copy(seed);
  auto credentials = session::ice_credentials_generate(generator);
  ASSERT_TRUE(credentials);
  // The copy has the same seed and has drawn nothing yet, so this draw equals the one the
  // credentials were made from.
  const auto bytes = copy.draw();
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string expected;
  // A byte of 200, for example, gives 200 & 63 = 8, which is 'I'. As 64 divides 256, each
  // character is equally likely.
  for (uint8_t b : bytes) expected += kAlphabet[b & 63];
  // The name fragment takes the first 8 characters and the password the next 24, together the 32
  // bytes of one draw, hence a counter of 1 below.
  EXPECT_EQ(credentials->ufrag, expected.substr(0, 8));
  EXPECT_EQ(credentials->pwd.text(), expected.substr(8, 24));
  EXPECT_EQ(generator.counter(), 1u);
}

TEST(IceAgentCreate, HostAndMappedCandidates) {
  IceDescription d = our_ice();
  const SocketAddress mapped = *SocketAddress::parse("203.0.113.5:62000");
  auto created = ice_agent_create(d, kIceMedia, mapped, Instant::from_millis(0));
  ASSERT_TRUE(created);
  const auto candidates = created->agent.local_candidates(created->stream);
  ASSERT_FALSE(candidates.empty());
  // The host candidate has to come first in the list; the mapped one may stand anywhere.
  EXPECT_EQ(candidates.front().address, kIceMedia);
  EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), [&](const nat::SdpCandidate& c) {
    return c.kind == nat::CandidateType::ServerReflexive && c.address == mapped;
  }));
}

TEST(IceAgentCreate, RefusalsComeBackAsIceErrors) {
  IceDescription bad = our_ice();
  // Five characters, where ICE asks for at least 22 in a password.
  bad.password = SecretBytes(std::string_view("short"));
  auto r = ice_agent_create(bad, kIceMedia, std::nullopt, Instant{});
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "ice: " + nat::to_string(nat::IceError::InvalidCredentials));
  auto loopback = ice_agent_create(our_ice(), *SocketAddress::parse("127.0.0.1:4000"), std::nullopt, Instant{});
  ASSERT_FALSE(loopback);
  EXPECT_EQ(to_string(loopback.error()), "ice: " + nat::to_string(nat::IceError::NoUsableHost));
}

TEST(IceAgentForSession, FullAgentGetsAFullPoolAndItsOwnGenerator) {
  const std::array<uint8_t, 32> seed{5};
  crypto::Entropy media(seed);
  auto ice = session::ice_agent_for_session(our_ice(), kIceMedia, media, Instant{});
  ASSERT_TRUE(ice);
  auto* full = std::get_if<session::SessionIce::Full>(&ice->value);
  ASSERT_NE(full, nullptr);
  // No room left means the pool of transaction ids was filled when the agent was made. An id is 12
  // bytes, so two fit in a 32-byte draw.
  EXPECT_EQ(full->agent->transaction_id_room(), 0u);
  EXPECT_EQ(media.counter(), 1u);             // one draw seeded the agent's generator
  EXPECT_EQ(full->generator.counter(), 16u);  // 32 ids, two a draw
}

TEST(IceAgentForSession, LiteDescriptionGivesTheResponderAtTheMappedAddress) {
  const std::array<uint8_t, 32> seed{5};
  crypto::Entropy media(seed);
  IceDescription d = our_ice();
  d.lite = 1;
  d.controlled = 1;
  d.mapped_address = *SocketAddress::parse("203.0.113.5:62000");
  auto ice = session::ice_agent_for_session(d, kIceMedia, media, Instant{});
  ASSERT_TRUE(ice);
  auto* lite = std::get_if<session::SessionIce::Lite>(&ice->value);
  ASSERT_NE(lite, nullptr);
  // The responder's local address is the mapped one, not the kIceMedia passed in.
  EXPECT_EQ(lite->local, *d.mapped_address);
  EXPECT_EQ(lite->responder->credentials().ufrag, "ABCDabcd");
  EXPECT_EQ(lite->responder->role(), nat::IceRole::Controlled);
  EXPECT_FALSE(lite->chosen);
  // The lite path takes nothing from the call's generator, unlike the full one, which takes one
  // draw.
  EXPECT_EQ(media.counter(), 0u);
}

}  // namespace
}  // namespace tovrek::engine
