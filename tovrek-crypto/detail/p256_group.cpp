#include "tovrek-crypto/detail/p256_group.hpp"

#include <openssl/obj_mac.h>

#include "tovrek-crypto/detail/openssl.hpp"

namespace tovrek::crypto::detail {

bool is_p256_scalar(const uint8_t* v) {
  // v - n, byte by byte from the end: a final borrow means v < n.
  unsigned borrow = 0;
  unsigned any = 0;
  for (int i = 31; i >= 0; --i) {
    unsigned d = unsigned{v[i]} - kP256Order[static_cast<size_t>(i)] - borrow;
    borrow = (d >> 8) & 1;
    any |= v[i];
  }
  unsigned nonzero = (any + 0xFF) >> 8;  // 1 when any byte is set
  return (borrow & nonzero) == 1;
}

const EC_GROUP* p256_group() {
  static EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr) backend_panic("EC_GROUP_new_by_curve_name");
  return group;
}

}  // namespace tovrek::crypto::detail
