#pragma once
#include <string>
#include <string_view>

#include "testing/hex.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::nat::test {

using tovrek::testing::hex;

inline TransactionId tid(uint8_t fill) {
  TransactionId t;
  t.fill(fill);
  return t;
}

}  // namespace tovrek::nat::test
