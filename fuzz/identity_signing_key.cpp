// Account signing keys in any of the forms a host may hand over: the reader
// never reads past its input and accepts only P-256 keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-identity/keys/signing_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::identity;
  auto key = load_signing_key(tovrek::ByteSpan(data, size), "https://cert.example.org/key.pem");
  if (key && key->certificate_url() != "https://cert.example.org/key.pem") std::abort();
  return 0;
}
