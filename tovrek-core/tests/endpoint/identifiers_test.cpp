#include <gtest/gtest.h>

#include <array>
#include <set>

#include "tovrek-base/hex.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

std::array<uint8_t, 32> identifiers_entropy(uint8_t fill) {
  std::array<uint8_t, 32> e{};
  e.fill(fill);
  return e;
}

Endpoint make_seeded(uint8_t fill) {
  auto e = identifiers_entropy(fill);
  return std::move(*Endpoint::create({}, ByteSpan(e.data(), e.size())));
}

std::string hex16_of_sha256(ByteSpan data) {
  auto d = crypto::sha256(data);
  return hex_lower(ByteSpan(d.data(), 16));
}

TEST(EndpointIdentifiers, FirstTokenHashesTheStackEntropyAndCounterZero) {
  auto e = identifiers_entropy(7);
  Bytes block(e.begin(), e.end());
  block.resize(40, 0);
  Endpoint ep = make_seeded(7);
  EXPECT_EQ(ep.random_token(), hex16_of_sha256(block));
  block[39] = 1;
  EXPECT_EQ(inside(ep).new_branch(), "z9hG4bK" + hex16_of_sha256(block));
}

TEST(EndpointIdentifiers, SameEntropySameSequence) {
  Endpoint a = make_seeded(3), b = make_seeded(3), c = make_seeded(4);
  for (int i = 0; i < 5; ++i) {
    std::string ta = inside(a).new_branch();
    EXPECT_EQ(ta, inside(b).new_branch());
    EXPECT_NE(ta, inside(c).new_branch());
    EXPECT_EQ(ta.size(), 39u);
    EXPECT_EQ(ta.substr(0, 7), "z9hG4bK");
    EXPECT_EQ(ta.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  }
}

TEST(EndpointIdentifiers, ReseedDrawsTheMasterGenerator) {
  Endpoint ep = make_seeded(9);
  ep.random_token();
  auto seed = ep.reseed_tokens();

  // The master seed is SHA-256 over the label and the stack entropy; the
  // first reseed is its draw at counter 0.
  auto e = identifiers_entropy(9);
  std::string label = "tovrek endpoint seeds after the first";
  ASSERT_EQ(label.size(), 37u);
  Bytes labelled(label.begin(), label.end());
  labelled.insert(labelled.end(), e.begin(), e.end());
  auto master = crypto::sha256(labelled);
  Bytes first(master.begin(), master.end());
  first.resize(40, 0);
  auto expected_seed = crypto::sha256(first);
  EXPECT_EQ(hex_lower(ByteSpan(seed.data(), 32)), hex_lower(ByteSpan(expected_seed.data(), 32)));

  // The next token is SHA-256 over the returned seed and eight zero bytes.
  Bytes block(seed.data(), seed.data() + 32);
  block.resize(40, 0);
  EXPECT_EQ(ep.random_token(), hex16_of_sha256(block));

  auto again = ep.reseed_tokens();
  EXPECT_NE(hex_lower(ByteSpan(again.data(), 32)), hex_lower(ByteSpan(seed.data(), 32)));
}

TEST(Entropy, RatchetDrawsDifferAndReplaceTheSeed) {
  auto e = identifiers_entropy(5);
  crypto::Entropy plain(ByteSpan(e.data(), e.size()));
  crypto::Entropy ratchet(ByteSpan(e.data(), e.size()), true);
  auto p0 = plain.draw();
  auto r0 = ratchet.draw();
  EXPECT_NE(p0, r0);

  Bytes m(1, 0x00);
  m.insert(m.end(), e.begin(), e.end());
  m.resize(41, 0);
  EXPECT_EQ(r0, crypto::sha256(m));
  m[0] = 0x01;
  auto next_seed = crypto::sha256(m);
  Bytes m1(1, 0x00);
  m1.insert(m1.end(), next_seed.begin(), next_seed.end());
  m1.resize(41, 0);
  m1[40] = 1;
  EXPECT_EQ(ratchet.draw(), crypto::sha256(m1));
  EXPECT_EQ(ratchet.counter(), 2u);
}

}  // namespace
}  // namespace tovrek::core
