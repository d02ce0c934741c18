#pragma once
// SHA-256 of test output, for golden digests in components that sit below the
// cryptography layer.
#include <string>

#include "tovrek-base/bytes.hpp"

namespace tovrek::testing {

// Lower-case hex of the SHA-256 of `bytes`.
std::string sha256_hex(ByteSpan bytes);

}  // namespace tovrek::testing
