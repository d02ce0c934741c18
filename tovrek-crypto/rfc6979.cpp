#include "tovrek-crypto/rfc6979.hpp"

#include <algorithm>
#include <stdexcept>

#include "tovrek-crypto/detail/p256_group.hpp"
#include "tovrek-crypto/hmac.hpp"

namespace tovrek::crypto {

namespace {

// HMAC_K(parts...) written into out (out may be one of the parts: the tag is
// computed before it is stored).
void hmac_into(const SecretArray<32>& key, ByteRanges parts, SecretArray<32>& out) {
  HmacSha256 mac(key.span());
  auto tag = mac.mac(parts);
  std::copy(tag.begin(), tag.end(), out.data());
  secure_wipe(tag.data(), tag.size());
}

}  // namespace

Rfc6979Nonces::Rfc6979Nonces(ByteSpan scalar, ByteSpan digest) {
  if (scalar.size() != 32 || digest.size() != 32)
    throw std::invalid_argument("Rfc6979Nonces: scalar and digest must be 32 bytes");
  // bits2octets(h1): with qlen = hlen = 256 this is h1 mod n, one subtraction at most.
  // The digest is public, so ordinary comparison is fine here.
  std::array<uint8_t, 32> h = {};
  std::copy(digest.begin(), digest.end(), h.begin());
  if (!std::lexicographical_compare(h.begin(), h.end(), detail::kP256Order.begin(), detail::kP256Order.end())) {
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
      unsigned d = unsigned{h[static_cast<size_t>(i)]} - detail::kP256Order[static_cast<size_t>(i)] - borrow;
      h[static_cast<size_t>(i)] = static_cast<uint8_t>(d);
      borrow = (d >> 8) & 1;
    }
  }
  std::fill_n(value_.data(), 32, uint8_t{0x01});  // V = 0x01 ... 0x01; K starts as zeros
  const uint8_t zero = 0x00, one = 0x01;
  hmac_into(key_, {value_.span(), ByteSpan(&zero, 1), scalar, h}, key_);
  hmac_into(key_, {value_.span()}, value_);
  hmac_into(key_, {value_.span(), ByteSpan(&one, 1), scalar, h}, key_);
  hmac_into(key_, {value_.span()}, value_);
}

void Rfc6979Nonces::step_after_candidate() {
  const uint8_t zero = 0x00;
  hmac_into(key_, {value_.span(), ByteSpan(&zero, 1)}, key_);
  hmac_into(key_, {value_.span()}, value_);
}

SecretArray<32> Rfc6979Nonces::next() {
  for (;;) {
    if (started_) step_after_candidate();
    started_ = true;
    // qlen is 256 bits, one HMAC block: T = V, and bits2int(T) is T itself.
    hmac_into(key_, {value_.span()}, value_);
    if (detail::is_p256_scalar(value_.data())) return value_;
  }
}

}  // namespace tovrek::crypto
