// The CPU cost of one full DTLS-SRTP handshake, both ends in one process with
// nothing lost: our client and server endpoints (creation included), and
// libssl's DTLS 1.2 with the same suite (ECDHE-ECDSA-AES128-GCM-SHA256),
// extended master secret, use_srtp, mutual P-256 certificates and the SRTP
// exporter, over an in-memory BIO pair.
#include <benchmark/benchmark.h>

#include <array>
#include <stdexcept>

#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/self_signed.hpp"

#ifdef TOVREK_HAVE_LIBSSL
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

using namespace tovrek;
using namespace tovrek::dtls;

namespace {

crypto::P256PrivateKey key(uint8_t n) {
  std::array<uint8_t, 32> s{};
  s[0] = 0x31;
  s[31] = n;
  return *crypto::P256PrivateKey::from_scalar(s);
}

Bytes certificate(const crypto::P256PrivateKey& k) {
  static constexpr uint8_t kSerial[] = {1, 2, 3, 4};
  auto cert = self_signed_certificate(k, kSerial, {1700000000, 1800000000}, "bench");
  if (!cert) throw std::runtime_error("certificate");
  return *cert;
}

void tovrek_handshake(benchmark::State& state) {
  const bool cookie = state.range(0) != 0;
  const auto ck = key(1), sk = key(2);
  const Bytes ccert = certificate(ck), scert = certificate(sk);
  std::array<uint8_t, 32> seed{};
  crypto::Entropy cgen(seed), sgen(seed);
  const SocketAddress from(IpAddress::v4({127, 0, 0, 1}), 5004);
  for (auto _ : state) {
    auto cc = DtlsConfig::make(HandshakeRole::Client, ccert, ck, {certificate_fingerprint_sha256(scert)});
    auto sc = DtlsConfig::make(HandshakeRole::Server, scert, sk, {certificate_fingerprint_sha256(ccert)});
    cc.srtp_profiles = {7};
    sc.cookie_exchange = cookie;
    auto c = DtlsEndpoint::create(std::move(cc), cgen);
    auto s = DtlsEndpoint::create(std::move(sc), sgen);
    if (!c || !s) throw std::runtime_error("endpoint");
    (void)(*c)->start(Instant::from_millis(0));
    bool moved = true;
    while (moved) {
      moved = false;
      while (auto d = (*c)->poll_transmit()) (*s)->receive(*d, from, Instant::from_millis(0)), moved = true;
      while (auto d = (*s)->poll_transmit()) (*c)->receive(*d, Instant::from_millis(0)), moved = true;
    }
    if ((*c)->state() != EndpointState::Connected || (*s)->state() != EndpointState::Connected)
      throw std::runtime_error("handshake did not complete");
    benchmark::DoNotOptimize((*c)->poll_event());
    benchmark::DoNotOptimize((*s)->poll_event());
  }
}
BENCHMARK(tovrek_handshake)->ArgName("cookie")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef TOVREK_HAVE_LIBSSL

struct OsslIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  OsslIdentity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~OsslIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

int accept_any(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* context(const OsslIdentity& id, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
  SSL_CTX_use_certificate(ctx, id.cert);
  SSL_CTX_use_PrivateKey(ctx, id.key);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  return ctx;
}

void openssl_handshake(benchmark::State& state) {
  OsslIdentity cid, sid;
  SSL_CTX* cctx = context(cid, false);
  SSL_CTX* sctx = context(sid, true);
  for (auto _ : state) {
    SSL* c = SSL_new(cctx);
    SSL* s = SSL_new(sctx);
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 1 << 16, &sb, 1 << 16);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_mtu(c, 1200);
    SSL_set_mtu(s, 1200);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool cdone = false, sdone = false;
    for (int round = 0; round < 20 && !(cdone && sdone); ++round) {
      if (!cdone) cdone = SSL_do_handshake(c) == 1;
      if (!sdone) sdone = SSL_do_handshake(s) == 1;
    }
    if (!cdone || !sdone) throw std::runtime_error("openssl handshake did not complete");
    unsigned char km[56];
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    SSL_export_keying_material(c, km, sizeof km, kLabel, sizeof kLabel - 1, nullptr, 0, 0);
    SSL_export_keying_material(s, km, sizeof km, kLabel, sizeof kLabel - 1, nullptr, 0, 0);
    benchmark::DoNotOptimize(km);
    SSL_free(c);
    SSL_free(s);
  }
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}
BENCHMARK(openssl_handshake)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
