#include "tovrek-crypto/hmac.hpp"

#include "tovrek-base/secret.hpp"

namespace tovrek::crypto {

namespace detail {

namespace {

MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) backend_panic("EVP_MD_CTX_new");
  return ctx;
}

void copy_ctx(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  if (EVP_MD_CTX_copy_ex(to, from) != 1) backend_panic("EVP_MD_CTX_copy_ex");
}

// The SHA-1 block interface is deprecated in OpenSSL 3 but present, and the
// only one whose state can be copied without an allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha1_start(SHA_CTX& ctx, const uint8_t* pad, size_t block) {
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, pad, block) != 1) backend_panic("SHA1_Update");
}
void sha1_init(SHA_CTX& ctx) {
  if (SHA1_Init(&ctx) != 1) backend_panic("SHA1_Init");
}
void sha1_update(SHA_CTX& ctx, ByteSpan data) {
  if (!data.empty() && SHA1_Update(&ctx, data.data(), data.size()) != 1) backend_panic("SHA1_Update");
}
void sha1_finish(SHA_CTX& ctx, uint8_t* out) {
  if (SHA1_Final(out, &ctx) != 1) backend_panic("SHA1_Final");
}
#pragma GCC diagnostic pop

void wipe(SHA_CTX& ctx) { OPENSSL_cleanse(&ctx, sizeof ctx); }

}  // namespace

void HmacState::save(const SHA_CTX& ctx, Sha1Chain& chain) {
  // A whole block leaves nothing buffered.
  if (ctx.num != 0) backend_panic("SHA1_Update");
  chain = {{ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4}, ctx.Nl, ctx.Nh};
}

void HmacState::resume(SHA_CTX& ctx, const Sha1Chain& chain) {
  sha1_init(ctx);
  ctx.h0 = chain.h[0];
  ctx.h1 = chain.h[1];
  ctx.h2 = chain.h[2];
  ctx.h3 = chain.h[3];
  ctx.h4 = chain.h[4];
  ctx.Nl = chain.nl;
  ctx.Nh = chain.nh;
}

void HmacState::wipe(Sha1Chain& chain) { OPENSSL_cleanse(&chain, sizeof chain); }

HmacState::HmacState(DigestAlgorithm algorithm, ByteSpan key) : algorithm_(algorithm) {
  const EVP_MD* md = evp_md(algorithm);
  const int block = EVP_MD_get_block_size(md);
  SecretArray<128> pad;  // the largest block of the digests offered here
  if (block <= 0 || static_cast<size_t>(block) > pad.size()) backend_panic("EVP_MD_get_block_size");
  if (key.size() > static_cast<size_t>(block)) {
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), pad.data(), &len, md, nullptr) != 1) backend_panic("EVP_Digest");
  } else {
    std::copy(key.begin(), key.end(), pad.data());
  }
  for (int i = 0; i < block; ++i) pad.data()[i] ^= 0x36;
  if (algorithm == DigestAlgorithm::Sha1) {
    SHA_CTX ctx;
    sha1_start(ctx, pad.data(), static_cast<size_t>(block));
    save(ctx, sha1_inner_);
    for (int i = 0; i < block; ++i) pad.data()[i] ^= 0x36 ^ 0x5c;
    sha1_start(ctx, pad.data(), static_cast<size_t>(block));
    save(ctx, sha1_outer_);
    detail::wipe(ctx);
    return;
  }
  inner_ = new_ctx();
  outer_ = new_ctx();
  work_ = new_ctx();
  if (EVP_DigestInit_ex(inner_.get(), md, nullptr) != 1 || EVP_DigestUpdate(inner_.get(), pad.data(), block) != 1)
    backend_panic("EVP_DigestUpdate");
  for (int i = 0; i < block; ++i) pad.data()[i] ^= 0x36 ^ 0x5c;
  if (EVP_DigestInit_ex(outer_.get(), md, nullptr) != 1 || EVP_DigestUpdate(outer_.get(), pad.data(), block) != 1)
    backend_panic("EVP_DigestUpdate");
}

HmacState::HmacState(const HmacState& other)
    : algorithm_(other.algorithm_), sha1_inner_(other.sha1_inner_), sha1_outer_(other.sha1_outer_) {
  if (algorithm_ == DigestAlgorithm::Sha1) return;
  inner_ = new_ctx();
  outer_ = new_ctx();
  work_ = new_ctx();
  copy_ctx(inner_.get(), other.inner_.get());
  copy_ctx(outer_.get(), other.outer_.get());
}

HmacState::HmacState(HmacState&& other) noexcept
    : algorithm_(other.algorithm_),
      sha1_inner_(other.sha1_inner_),
      sha1_outer_(other.sha1_outer_),
      inner_(std::move(other.inner_)),
      outer_(std::move(other.outer_)),
      work_(std::move(other.work_)) {
  wipe(other.sha1_inner_);
  wipe(other.sha1_outer_);
}

HmacState& HmacState::operator=(HmacState&& other) noexcept {
  if (this != &other) {
    algorithm_ = other.algorithm_;
    sha1_inner_ = other.sha1_inner_;
    sha1_outer_ = other.sha1_outer_;
    wipe(other.sha1_inner_);
    wipe(other.sha1_outer_);
    inner_ = std::move(other.inner_);
    outer_ = std::move(other.outer_);
    work_ = std::move(other.work_);
  }
  return *this;
}

HmacState::~HmacState() {
  wipe(sha1_inner_);
  wipe(sha1_outer_);
}

HmacState& HmacState::operator=(const HmacState& other) {
  if (this != &other) {
    HmacState copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void HmacState::mac(ByteRanges ranges, uint8_t* out) {
  SecretArray<64> inner_hash;
  if (algorithm_ == DigestAlgorithm::Sha1) {
    SHA_CTX work;
    resume(work, sha1_inner_);
    for (ByteSpan range : ranges) sha1_update(work, range);
    sha1_finish(work, inner_hash.data());
    resume(work, sha1_outer_);
    sha1_update(work, ByteSpan(inner_hash.data(), SHA_DIGEST_LENGTH));
    sha1_finish(work, out);
    detail::wipe(work);
    return;
  }
  unsigned int len = 0;
  copy_ctx(work_.get(), inner_.get());
  for (ByteSpan range : ranges) {
    if (!range.empty() && EVP_DigestUpdate(work_.get(), range.data(), range.size()) != 1)
      backend_panic("EVP_DigestUpdate");
  }
  if (EVP_DigestFinal_ex(work_.get(), inner_hash.data(), &len) != 1) backend_panic("EVP_DigestFinal_ex");
  copy_ctx(work_.get(), outer_.get());
  if (EVP_DigestUpdate(work_.get(), inner_hash.data(), len) != 1 || EVP_DigestFinal_ex(work_.get(), out, &len) != 1)
    backend_panic("EVP_DigestFinal_ex");
}

}  // namespace detail

Sha1Digest hmac_sha1(ByteSpan key, ByteSpan data) { return HmacSha1(key).mac(data); }
Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data) { return HmacSha256(key).mac(data); }

}  // namespace tovrek::crypto
