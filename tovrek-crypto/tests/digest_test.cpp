#include "tovrek-crypto/digest.hpp"

#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::crypto {
namespace {

using tovrek::testing::hex_of;

TEST(Digest, AbcVectors) {
  const ByteSpan abc = as_bytes("abc");
  EXPECT_EQ(hex_of(md5(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_of(sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_of(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of(sha384(abc)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hex_of(sha512(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_of(sha512_256(abc)), "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

TEST(Digest, EmptyAndTwoBlockInputs) {
  EXPECT_EQ(hex_of(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, RuntimeChoiceMatchesFixedFunctions) {
  const ByteSpan abc = as_bytes("abc");
  EXPECT_EQ(hex_lower(digest(DigestAlgorithm::Sha1, abc)), hex_of(sha1(abc)));
  EXPECT_EQ(hex_lower(digest(DigestAlgorithm::Sha384, abc)), hex_of(sha384(abc)));
  EXPECT_EQ(digest(DigestAlgorithm::Sha512, abc).size(), digest_size(DigestAlgorithm::Sha512));
}

TEST(Hasher, IncrementalUpdatesEqualOneShot) {
  Sha256Hasher h;
  h.update(as_bytes("abcdbcdecdefdefg")).update({}).update(as_bytes("efghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ(hex_of(h.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // After finish the hasher starts over.
  h.update(as_bytes("abc"));
  EXPECT_EQ(hex_of(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hasher, CopyForksATranscript) {
  Hasher transcript(DigestAlgorithm::Sha384);
  transcript.update(as_bytes("ab"));
  Hasher fork = transcript;
  fork.update(as_bytes("c"));
  EXPECT_EQ(hex_lower(fork.finish()), hex_of(sha384(as_bytes("abc"))));
  // The original is untouched by the fork and keeps growing.
  transcript.update(as_bytes("cd"));
  EXPECT_EQ(hex_lower(transcript.finish()), hex_of(sha384(as_bytes("abcd"))));

  Hasher assigned(DigestAlgorithm::Md5);
  assigned = fork;  // fork was reset by finish
  assigned.update(as_bytes("abc"));
  EXPECT_EQ(assigned.algorithm(), DigestAlgorithm::Sha384);
  EXPECT_EQ(hex_lower(assigned.finish()), hex_of(sha384(as_bytes("abc"))));
}

TEST(Hasher, FinishRefusesAWrongOutputSize) {
  Hasher h(DigestAlgorithm::Sha1);
  uint8_t small[19];
  EXPECT_THROW(h.finish(small), std::invalid_argument);
}

}  // namespace
}  // namespace tovrek::crypto
