#include "tovrek-crypto/compare.hpp"

#include <openssl/crypto.h>

namespace tovrek::crypto {

bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovrek::crypto
