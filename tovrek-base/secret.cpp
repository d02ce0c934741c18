#include "tovrek-base/secret.hpp"

#include <openssl/crypto.h>

namespace tovrek {

void secure_wipe(void* data, size_t len) { OPENSSL_cleanse(data, len); }

bool SecretBytes::equals(ByteSpan other) const {
  if (other.size() != bytes_.size()) return false;
  return bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0;
}

}  // namespace tovrek
