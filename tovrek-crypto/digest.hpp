#pragma once
// Message digests: one-shot functions answering fixed arrays, and incremental
// hashers that can be copied to fork a running hash (a handshake transcript).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/detail/openssl.hpp"

namespace tovrek::crypto {

enum class DigestAlgorithm : uint8_t { Md5, Sha1, Sha256, Sha384, Sha512 };

constexpr size_t digest_size(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Md5: return 16;
    case DigestAlgorithm::Sha1: return 20;
    case DigestAlgorithm::Sha256: return 32;
    case DigestAlgorithm::Sha384: return 48;
    case DigestAlgorithm::Sha512: return 64;
  }
  return 0;
}

using Md5Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha384Digest = std::array<uint8_t, 48>;
using Sha512Digest = std::array<uint8_t, 64>;

Md5Digest md5(ByteSpan data);
Sha1Digest sha1(ByteSpan data);
Sha256Digest sha256(ByteSpan data);
Sha384Digest sha384(ByteSpan data);
Sha512Digest sha512(ByteSpan data);
// SHA-512/256 (FIPS 180-4): its own initial values, truncated to 32 bytes.
Sha256Digest sha512_256(ByteSpan data);
// The digest chosen at run time (certificate fingerprints), digest_size(algorithm) bytes.
Bytes digest(DigestAlgorithm algorithm, ByteSpan data);

// An incremental hash. Copying forks it: the copy continues from the same state,
// so a transcript hash can be read at one point and still grow. After finish the
// hasher starts over empty. A moved-from hasher may only be assigned or destroyed.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);
  Hasher(Hasher&&) noexcept = default;
  Hasher& operator=(Hasher&&) noexcept = default;
  ~Hasher() = default;

  DigestAlgorithm algorithm() const { return algorithm_; }
  size_t size() const { return digest_size(algorithm_); }

  Hasher& update(ByteSpan data);
  // Writes the digest into out, which must be exactly size() bytes (else throws).
  void finish(std::span<uint8_t> out);
  Bytes finish();

 private:
  DigestAlgorithm algorithm_;
  detail::MdCtx ctx_;
};

// A hasher whose algorithm is fixed at compile time, finishing into an array.
template <DigestAlgorithm A>
class FixedHasher {
 public:
  using Digest = std::array<uint8_t, digest_size(A)>;
  FixedHasher() : hasher_(A) {}
  FixedHasher& update(ByteSpan data) {
    hasher_.update(data);
    return *this;
  }
  Digest finish() {
    Digest out;
    hasher_.finish(out);
    return out;
  }

 private:
  Hasher hasher_;
};

using Md5Hasher = FixedHasher<DigestAlgorithm::Md5>;
using Sha1Hasher = FixedHasher<DigestAlgorithm::Sha1>;
using Sha256Hasher = FixedHasher<DigestAlgorithm::Sha256>;
using Sha384Hasher = FixedHasher<DigestAlgorithm::Sha384>;
using Sha512Hasher = FixedHasher<DigestAlgorithm::Sha512>;

namespace detail {
// The algorithm's implementation, fetched once per process.
const EVP_MD* evp_md(DigestAlgorithm algorithm);
}  // namespace detail

}  // namespace tovrek::crypto
