#pragma once
// A DER writer: elements are written with definite, minimal lengths;
// constructed elements are built by a nested writer and then wrapped.
#include <cstdint>
#include <utility>

#include "tovrek-base/bytes.hpp"
#include "tovrek-identity/der/oid.hpp"
#include "tovrek-identity/der/tag.hpp"

namespace tovrek::identity::der {

class DerWriter {
 public:
  // Any element from its tag and content octets.
  DerWriter& element(Tag tag, ByteSpan content);
  // Already encoded octets, copied as they are.
  DerWriter& raw(ByteSpan encoded);
  DerWriter& boolean(bool value);
  // A non-negative INTEGER from big-endian magnitude octets (leading zeros
  // dropped, a zero octet added when the top bit is set).
  DerWriter& unsigned_integer(ByteSpan magnitude);
  DerWriter& integer(int64_t value);
  DerWriter& bit_string(ByteSpan bytes, uint8_t unused_bits = 0);
  DerWriter& octet_string(ByteSpan bytes);
  DerWriter& null();
  DerWriter& oid(const ObjectIdentifier& oid);
  template <class F>
  DerWriter& constructed(Tag tag, F&& body) {
    DerWriter inner;
    std::forward<F>(body)(inner);
    return element(tag, inner.bytes());
  }
  template <class F>
  DerWriter& sequence(F&& body) {
    return constructed(tags::Sequence, std::forward<F>(body));
  }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace tovrek::identity::der
