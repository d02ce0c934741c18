// a=crypto values from the network: reading never crashes, and what reads
// writes back to a value that reads to the same attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-core/sdp/crypto.hpp"

using namespace tovrek::core::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto fields = CryptoAttribute::split(value);
  if (!fields) return 0;
  (void)to_string(*fields);
  auto attribute = CryptoAttribute::parse(*fields);
  if (!attribute) return 0;
  (void)to_string(*attribute);
  auto back = CryptoAttribute::read(attribute->to_value().to_value());
  if (!back || !(*back == *attribute)) std::abort();
  return 0;
}
