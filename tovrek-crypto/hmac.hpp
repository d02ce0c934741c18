#pragma once
// HMAC (RFC 2104) with a context keyed once and reused per message: each MAC
// starts from a copy of the pre-keyed inner and outer hash states, so the key is
// never processed again. A MAC runs over several byte ranges as if they were
// joined, without joining them. Tags come out whole; truncation is the caller's.
// One object serves one thread at a time (copy it for another); a moved-from
// object may only be assigned or destroyed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/sha.h>

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/byte_ranges.hpp"
#include "tovrek-crypto/detail/openssl.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::crypto {

namespace detail {

// The keyed state behind Hmac<A>. The key material lives only inside the
// hash states, which are wiped when freed. SHA-1, the MAC of every SRTP
// packet, runs on libcrypto's block interface over states held here and
// copied by value: a provider context copy allocates, twice per MAC.
class HmacState {
  // A SHA-1 state after whole blocks: the chaining value and the bit count,
  // all a SHA_CTX holds then. Kept in place of two whole contexts, so both fit
  // on one cache line with the algorithm.
  struct Sha1Chain {
    SHA_LONG h[5];
    SHA_LONG nl;
    SHA_LONG nh;
  };

 public:
  HmacState(DigestAlgorithm algorithm, ByteSpan key);
  HmacState(const HmacState& other);
  HmacState& operator=(const HmacState& other);
  HmacState(HmacState&& other) noexcept;
  HmacState& operator=(HmacState&& other) noexcept;
  ~HmacState();

  // Writes the full tag (digest_size bytes) to out.
  void mac(ByteRanges ranges, uint8_t* out);

 private:
  static void save(const SHA_CTX& ctx, Sha1Chain& chain);
  // The bytes a saved state has hashed.
  static uint64_t chained_bytes(const Sha1Chain& chain);
  static void wipe(Sha1Chain& chain);

  DigestAlgorithm algorithm_;
  // SHA-1 only: after hashing key XOR ipad, and key XOR opad.
  Sha1Chain sha1_inner_{};
  Sha1Chain sha1_outer_{};
  // Every other digest.
  MdCtx inner_;  // after hashing key XOR ipad
  MdCtx outer_;  // after hashing key XOR opad
  MdCtx work_;
};

}  // namespace detail

template <DigestAlgorithm A>
class Hmac {
 public:
  static constexpr size_t tag_size = digest_size(A);
  using Tag = std::array<uint8_t, tag_size>;

  // Any key length (a key longer than the hash block is hashed first, as HMAC says).
  explicit Hmac(ByteSpan key) : state_(A, key) {}

  Tag mac(ByteRanges ranges) {
    Tag tag;
    state_.mac(ranges, tag.data());
    return tag;
  }
  Tag mac(ByteSpan data) { return mac(ByteRanges(std::span<const ByteSpan>(&data, 1))); }

 private:
  detail::HmacState state_;
};

using HmacSha1 = Hmac<DigestAlgorithm::Sha1>;
using HmacSha256 = Hmac<DigestAlgorithm::Sha256>;

// One-shot forms for keys used once.
Sha1Digest hmac_sha1(ByteSpan key, ByteSpan data);
Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data);

}  // namespace tovrek::crypto
