#include "tovrek-crypto/p256.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>

#include "tovrek-crypto/detail/openssl.hpp"
#include "tovrek-crypto/detail/p256_group.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-crypto/rfc6979.hpp"

namespace tovrek::crypto {

namespace {

using detail::backend_panic;

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, detail::PkeyFree{}); }

detail::Bn secret_bn(ByteSpan bytes) {
  detail::Bn bn(BN_secure_new());
  if (!bn || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr)
    backend_panic("BN_bin2bn");
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

detail::Bn new_bn() {
  detail::Bn bn(BN_secure_new());
  if (!bn) backend_panic("BN_secure_new");
  return bn;
}

// An EC key of P-256 built from its encoded public point and, for a key pair,
// its private scalar.
std::shared_ptr<EVP_PKEY> build_key(const std::array<uint8_t, 65>& point, const BIGNUM* private_scalar) {
  detail::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (private_scalar != nullptr &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar) != 1))
    backend_panic("OSSL_PARAM_BLD_push");
  detail::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, private_scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    backend_panic("EVP_PKEY_fromdata");
  return own(key);
}

std::array<uint8_t, 65> encode_uncompressed(const EC_POINT* point, BN_CTX* ctx) {
  std::array<uint8_t, 65> out;
  if (EC_POINT_point2oct(detail::p256_group(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) !=
      out.size())
    backend_panic("EC_POINT_point2oct");
  return out;
}

}  // namespace

// ---- public keys

Result<P256PublicKey, CryptoError> P256PublicKey::from_sec1(ByteSpan point) {
  const bool uncompressed = point.size() == uncompressed_size && point[0] == 0x04;
  const bool compressed = point.size() == compressed_size && (point[0] == 0x02 || point[0] == 0x03);
  if (!uncompressed && !compressed) return make_unexpected(CryptoError::BadPointEncoding);
  const EC_GROUP* group = detail::p256_group();
  detail::BnCtx ctx(BN_CTX_new());
  detail::EcPoint p(EC_POINT_new(group));
  if (!ctx || !p) backend_panic("EC_POINT_new");
  // Decoding checks that the coordinates are below p and that the point is on the curve.
  if (EC_POINT_oct2point(group, p.get(), point.data(), point.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, p.get()) == 1 || EC_POINT_is_on_curve(group, p.get(), ctx.get()) != 1) {
    detail::clear_errors();
    return make_unexpected(CryptoError::PointNotOnCurve);
  }
  return from_checked_uncompressed(encode_uncompressed(p.get(), ctx.get()));
}

Result<P256PublicKey, CryptoError> P256PublicKey::from_checked_uncompressed(
    const std::array<uint8_t, uncompressed_size>& point) {
  return P256PublicKey(point, build_key(point, nullptr));
}

std::array<uint8_t, P256PublicKey::compressed_size> P256PublicKey::compressed() const {
  std::array<uint8_t, compressed_size> out;
  out[0] = static_cast<uint8_t>(0x02 | (point_[64] & 1));
  std::copy(point_.begin() + 1, point_.begin() + 33, out.begin() + 1);
  return out;
}

Result<void, CryptoError> P256PublicKey::verify_digest(ByteSpan digest, const EcdsaSignature& signature) const {
  if (digest.size() != digest_size) return make_unexpected(CryptoError::BadDigestLength);
  if (!detail::is_p256_scalar(signature.r.data()) || !detail::is_p256_scalar(signature.s.data()))
    return make_unexpected(CryptoError::SignatureInvalid);
  const Bytes der = signature.der();
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) backend_panic("EVP_PKEY_verify_init");
  if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) != 1) {
    detail::clear_errors();
    return make_unexpected(CryptoError::SignatureInvalid);
  }
  return {};
}

Result<void, CryptoError> P256PublicKey::verify_digest_der(ByteSpan digest, ByteSpan der) const {
  if (digest.size() != digest_size) return make_unexpected(CryptoError::BadDigestLength);
  auto signature = EcdsaSignature::from_der(der);
  if (!signature) return make_unexpected(signature.error());
  return verify_digest(digest, *signature);
}

Result<void, CryptoError> P256PublicKey::verify_message(ByteSpan message, const EcdsaSignature& signature) const {
  return verify_digest(sha256(message), signature);
}

Result<void, CryptoError> P256PublicKey::verify_message_der(ByteSpan message, ByteSpan der) const {
  return verify_digest_der(sha256(message), der);
}

// ---- private keys

Result<P256PrivateKey, CryptoError> P256PrivateKey::from_scalar(ByteSpan scalar) {
  if (scalar.size() != scalar_size) return make_unexpected(CryptoError::BadKeyLength);
  if (!detail::is_p256_scalar(scalar.data())) return make_unexpected(CryptoError::BadScalar);
  const SecretArray<scalar_size> d(scalar);
  const EC_GROUP* group = detail::p256_group();
  detail::BnCtx ctx(BN_CTX_secure_new());
  detail::Bn bn = secret_bn(d.span());
  detail::EcPoint p(EC_POINT_new(group));
  if (!ctx || !p || EC_POINT_mul(group, p.get(), bn.get(), nullptr, nullptr, ctx.get()) != 1)
    backend_panic("EC_POINT_mul");
  const auto point = encode_uncompressed(p.get(), ctx.get());
  auto pub = P256PublicKey::from_checked_uncompressed(point);
  if (!pub) return make_unexpected(pub.error());
  return P256PrivateKey(d, std::move(*pub), build_key(point, bn.get()));
}

Result<SecretArray<32>, CryptoError> P256PrivateKey::ecdh(const P256PublicKey& peer) const {
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) backend_panic("EVP_PKEY_derive_init");
  SecretArray<32> secret;
  size_t len = secret.size();
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    detail::clear_errors();
    return make_unexpected(CryptoError::BackendFailure);
  }
  return secret;
}

Result<EcdsaSignature, CryptoError> P256PrivateKey::sign_message(ByteSpan message) const {
  return sign_digest(sha256(message));
}

#if OPENSSL_VERSION_NUMBER >= 0x30200000L

// libcrypto 3.2 and later derive RFC 6979 nonces themselves.
Result<EcdsaSignature, CryptoError> P256PrivateKey::sign_digest(ByteSpan digest) const {
  if (digest.size() != P256PublicKey::digest_size) return make_unexpected(CryptoError::BadDigestLength);
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  unsigned int nonce_type = 1;  // deterministic
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_SIGNATURE_PARAM_NONCE_TYPE, &nonce_type),
      OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  uint8_t der[EcdsaSignature::max_der_size];
  size_t len = sizeof der;
  if (!ctx || EVP_PKEY_sign_init_ex(ctx.get(), params) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &len, digest.data(), digest.size()) != 1)
    backend_panic("EVP_PKEY_sign");
  auto signature = EcdsaSignature::from_der(ByteSpan(der, len));
  if (!signature) backend_panic("EVP_PKEY_sign output");
  return *signature;
}

#else

// libcrypto before 3.2 has no deterministic mode: the nonce comes from
// Rfc6979Nonces and the signature is computed here with constant-time scalar
// multiplication, a Fermat inverse under a fixed exponent, and Montgomery products.
Result<EcdsaSignature, CryptoError> P256PrivateKey::sign_digest(ByteSpan digest) const {
  if (digest.size() != P256PublicKey::digest_size) return make_unexpected(CryptoError::BadDigestLength);
  const EC_GROUP* group = detail::p256_group();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  detail::BnCtx ctx(BN_CTX_secure_new());
  detail::BnMont mont(BN_MONT_CTX_new());
  detail::EcPoint big_r(EC_POINT_new(group));
  if (!ctx || !mont || !big_r || BN_MONT_CTX_set(mont.get(), n, ctx.get()) != 1) backend_panic("BN_MONT_CTX_set");
  detail::Bn d = secret_bn(scalar_.span());
  detail::Bn e = new_bn(), n_minus_2 = new_bn(), x = new_bn(), r = new_bn(), s = new_bn(), t = new_bn(),
             k_inverse = new_bn();
  // e = bits2int(digest) mod n; with a 256-bit digest and order, bits2int is the identity.
  if (BN_bin2bn(digest.data(), static_cast<int>(digest.size()), e.get()) == nullptr ||
      BN_nnmod(e.get(), e.get(), n, ctx.get()) != 1 || BN_copy(n_minus_2.get(), n) == nullptr ||
      BN_sub_word(n_minus_2.get(), 2) != 1)
    backend_panic("BN_nnmod");

  Rfc6979Nonces nonces(scalar_.span(), digest);
  for (;;) {
    const SecretArray<32> k_bytes = nonces.next();
    detail::Bn k = secret_bn(k_bytes.span());
    if (EC_POINT_mul(group, big_r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, big_r.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1)
      backend_panic("EC_POINT_mul");
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n
    if (BN_mod_exp_mont_consttime(k_inverse.get(), k.get(), n_minus_2.get(), n, ctx.get(), mont.get()) != 1 ||
        BN_to_montgomery(t.get(), r.get(), mont.get(), ctx.get()) != 1 ||
        BN_mod_mul_montgomery(t.get(), t.get(), d.get(), mont.get(), ctx.get()) != 1 ||
        BN_mod_add_quick(t.get(), t.get(), e.get(), n) != 1 ||
        BN_to_montgomery(s.get(), k_inverse.get(), mont.get(), ctx.get()) != 1 ||
        BN_mod_mul_montgomery(s.get(), s.get(), t.get(), mont.get(), ctx.get()) != 1)
      backend_panic("BN_mod_mul_montgomery");
    if (BN_is_zero(s.get())) continue;
    EcdsaSignature signature;
    if (BN_bn2binpad(r.get(), signature.r.data(), 32) != 32 || BN_bn2binpad(s.get(), signature.s.data(), 32) != 32)
      backend_panic("BN_bn2binpad");
    return signature;
  }
}

#endif

}  // namespace tovrek::crypto
