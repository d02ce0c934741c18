#pragma once
// The self-signed ECDSA P-256 certificate of a DTLS identity. The peer trusts it
// through the fingerprint in the session description, never through its issuer,
// so one certificate names the same Name as issuer and subject.

#include <cstdint>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

struct CertificateValidity {
  uint64_t not_before = 0;  // Unix seconds
  uint64_t not_after = 0;
};

// An X.509 v3 certificate for `key`, signed by `key` itself. `serial` is an
// unsigned big-endian magnitude. TimeOutOfRange for a date from the year 10000;
// SignatureInvalid when the key cannot sign.
DtlsResult<Bytes> self_signed_certificate(const crypto::P256PrivateKey& key, ByteSpan serial,
                                          CertificateValidity validity, std::string_view common_name);

}  // namespace tovrek::dtls
