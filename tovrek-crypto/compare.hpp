#pragma once
#include "tovrek-base/bytes.hpp"

namespace tovrek::crypto {

// Whether a and b hold the same bytes, in time that depends only on their length
// (lengths are not secret: different lengths answer false at once). For checking
// tags, truncated or whole, against received ones.
bool constant_time_equal(ByteSpan a, ByteSpan b);

}  // namespace tovrek::crypto
