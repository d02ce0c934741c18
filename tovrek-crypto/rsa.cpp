#include "tovrek-crypto/rsa.hpp"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "tovrek-crypto/detail/openssl.hpp"

namespace tovrek::crypto {

namespace {

ByteSpan strip_leading_zeros(ByteSpan v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.subspan(i);
}

detail::Bn to_bn(ByteSpan v) {
  detail::Bn bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
  if (!bn) detail::backend_panic("BN_bin2bn");
  return bn;
}

}  // namespace

Result<RsaPublicKey, CryptoError> RsaPublicKey::from_components(ByteSpan modulus, ByteSpan exponent) {
  const ByteSpan n_bytes = strip_leading_zeros(modulus);
  const ByteSpan e_bytes = strip_leading_zeros(exponent);
  if (n_bytes.empty() || n_bytes.size() > max_modulus_bits / 8 || (n_bytes.back() & 1) == 0 || e_bytes.empty() ||
      (e_bytes.back() & 1) == 0 || e_bytes.size() > n_bytes.size())
    return make_unexpected(CryptoError::BadRsaKey);
  detail::Bn n = to_bn(n_bytes);
  detail::Bn e = to_bn(e_bytes);
  if (BN_cmp(e.get(), n.get()) >= 0 || BN_is_one(e.get())) return make_unexpected(CryptoError::BadRsaKey);
  const size_t bits = static_cast<size_t>(BN_num_bits(n.get()));

  detail::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    detail::backend_panic("OSSL_PARAM_BLD_push_BN");
  detail::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) detail::backend_panic("EVP_PKEY_fromdata_init");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    detail::clear_errors();
    return make_unexpected(CryptoError::BadRsaKey);
  }
  return RsaPublicKey(std::shared_ptr<EVP_PKEY>(key, detail::PkeyFree{}), bits);
}

Result<void, CryptoError> RsaPublicKey::verify_pkcs1_v15(DigestAlgorithm algorithm, ByteSpan digest,
                                                         ByteSpan signature) const {
  if (algorithm == DigestAlgorithm::Md5) return make_unexpected(CryptoError::UnsupportedDigest);
  if (digest.size() != digest_size(algorithm)) return make_unexpected(CryptoError::BadDigestLength);
  if (signature.size() != modulus_size()) return make_unexpected(CryptoError::SignatureInvalid);
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), detail::evp_md(algorithm)) != 1)
    detail::backend_panic("EVP_PKEY_verify_init");
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    detail::clear_errors();
    return make_unexpected(CryptoError::SignatureInvalid);
  }
  return {};
}

}  // namespace tovrek::crypto
