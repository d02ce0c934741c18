// The server's stateless cookie (RFC 6347 section 4.2.1): an HMAC under a
// secret that never leaves the endpoint, so a hello carrying it proves that
// its sender received the HelloVerifyRequest.

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/compare.hpp"
#include "tovrek-crypto/hmac.hpp"
#include "tovrek-dtls/endpoint.hpp"

namespace tovrek::dtls {

Bytes client_identity_of(const SocketAddress& address) {
  Bytes out;
  const IpAddress& ip = address.ip();
  out.push_back(ip.is_v4() ? 4 : 6);
  out.insert(out.end(), ip.data(), ip.data() + ip.size());
  ByteWriter(out).u16(address.port());
  return out;
}

DtlsResult<std::array<uint8_t, 32>> make_cookie(const SecretArray<32>& cookie_secret, ByteSpan client_identity,
                                                const ClientHello& hello) {
  Bytes covered;
  TOVREK_TRY(write_u16_prefixed(covered, client_identity, 0));
  ByteWriter(covered).u8(hello.version_major).u8(hello.version_minor);
  covered.insert(covered.end(), hello.random.begin(), hello.random.end());
  TOVREK_TRY(write_u8_prefixed(covered, hello.session_id, 0, 32));
  TOVREK_TRY(write_u16_list(covered, hello.cipher_suites));
  TOVREK_TRY(write_u8_prefixed(covered, hello.compression_methods, 1, 255));
  crypto::HmacSha256 mac(cookie_secret.span());
  return mac.mac(ByteSpan(covered));
}

bool check_cookie(const SecretArray<32>& cookie_secret, ByteSpan client_identity, const ClientHello& hello) {
  if (hello.cookie.size() != 32) return false;
  auto expected = make_cookie(cookie_secret, client_identity, hello);
  return expected && crypto::constant_time_equal(*expected, hello.cookie);
}

}  // namespace tovrek::dtls
