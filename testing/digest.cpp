#include "testing/digest.hpp"

#include "testing/hex.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::testing {

std::string sha256_hex(ByteSpan bytes) { return hex_of(crypto::sha256(bytes)); }

}  // namespace tovrek::testing
