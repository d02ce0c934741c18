// DER ECDSA signatures from the network: the reader never reads past its input,
// and what it accepts is canonical, so writing it back gives the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-crypto/ecdsa_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tovrek::crypto::EcdsaSignature;
  auto sig = EcdsaSignature::from_der(tovrek::ByteSpan(data, size));
  if (sig) {
    const tovrek::Bytes again = sig->der();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  auto raw = EcdsaSignature::from_raw(tovrek::ByteSpan(data, size));
  if (raw && (size != 64 || raw->raw().size() != 64)) std::abort();
  return 0;
}
