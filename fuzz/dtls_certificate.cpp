// Peer certificates (DER walk, RSA and P-256 keys) and a=fingerprint values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-dtls/peer_certificate.hpp"

using namespace tovrek;
using namespace tovrek::dtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  if (auto info = parse_peer_certificate(in)) {
    (void)parse_rsa_public_key(*info);
    (void)parse_ec_public_key(*info);
  }
  (void)check_peer_certificate({certificate_fingerprint_sha256(in)}, {Bytes(in.begin(), in.end())});
  (void)parse_fingerprint_attribute(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)parse_setup_role(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
