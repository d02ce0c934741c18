// SEC1 points from certificates and handshakes: only uncompressed and
// compressed points of the curve are accepted, and they encode back to the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-crypto/p256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tovrek::crypto::P256PublicKey;
  auto key = P256PublicKey::from_sec1(tovrek::ByteSpan(data, size));
  if (!key) return 0;
  bool same = false;
  if (size == P256PublicKey::uncompressed_size) {
    const auto u = key->uncompressed();
    same = std::equal(u.begin(), u.end(), data);
  } else if (size == P256PublicKey::compressed_size) {
    const auto c = key->compressed();
    same = std::equal(c.begin(), c.end(), data);
  }
  if (!same) std::abort();
  // A signature check against a random digest must answer, never crash.
  const uint8_t digest[32] = {};
  auto sig = tovrek::crypto::EcdsaSignature::from_raw(tovrek::ByteSpan(data, std::min<size_t>(size, 64)));
  if (sig) (void)key->verify_digest(tovrek::ByteSpan(digest, 32), *sig);
  return 0;
}
