#include "tovrek-crypto/hmac.hpp"

#include <algorithm>
#include <cstring>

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
void sha1_block(SHA_CTX& ctx, const uint8_t* block) { SHA1_Transform(&ctx, block); }
#pragma GCC diagnostic pop

// One SHA-1 hash resumed after whole blocks, run on the block function
// alone: the message's whole blocks straight from the caller's bytes, the
// rest and the padding in a block of its own. SHA1_Update and SHA1_Final
// would buffer, count and wipe again at every call.
struct Sha1Run {
  static constexpr size_t kBlock = SHA_CBLOCK;
  SHA_CTX ctx;
  uint8_t block[kBlock];
  size_t fill = 0;
  uint64_t bytes = 0;  // hashed or buffered, the blocks resumed from included

  void resume(const SHA_LONG (&h)[5], uint64_t hashed) {
    ctx.h0 = h[0];
    ctx.h1 = h[1];
    ctx.h2 = h[2];
    ctx.h3 = h[3];
    ctx.h4 = h[4];
    fill = 0;
    bytes = hashed;
  }
  void update(ByteSpan data) {
    if (data.empty()) return;  // an empty span may have no address at all
    const uint8_t* at = data.data();
    size_t left = data.size();
    bytes += left;
    if (fill != 0) {
      const size_t take = std::min(left, kBlock - fill);
      std::memcpy(block + fill, at, take);
      fill += take;
      at += take;
      left -= take;
      if (fill < kBlock) return;
      sha1_block(ctx, block);
      fill = 0;
    }
    for (; left >= kBlock; at += kBlock, left -= kBlock) sha1_block(ctx, at);
    if (left != 0) std::memcpy(block, at, left);
    fill = left;
  }
  // The padding and the bit count, then the digest, big-endian.
  void finish(uint8_t* out) {
    block[fill++] = 0x80;
    if (fill > kBlock - 8) {
      std::memset(block + fill, 0, kBlock - fill);
      sha1_block(ctx, block);
      fill = 0;
    }
    std::memset(block + fill, 0, kBlock - 8 - fill);
    store_be64(block + kBlock - 8, bytes * 8);
    sha1_block(ctx, block);
    store_be32(out, ctx.h0);
    store_be32(out + 4, ctx.h1);
    store_be32(out + 8, ctx.h2);
    store_be32(out + 12, ctx.h3);
    store_be32(out + 16, ctx.h4);
  }
};

void wipe(SHA_CTX& ctx) { OPENSSL_cleanse(&ctx, sizeof ctx); }

}  // namespace

void HmacState::save(const SHA_CTX& ctx, Sha1Chain& chain) {
  // A whole block leaves nothing buffered.
  if (ctx.num != 0) backend_panic("SHA1_Update");
  chain = {{ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4}, ctx.Nl, ctx.Nh};
}

uint64_t HmacState::chained_bytes(const Sha1Chain& chain) {
  return ((uint64_t{chain.nh} << 32) | chain.nl) / 8;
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
  if (algorithm_ == DigestAlgorithm::Sha1) {
    // Key-derived states and the inner hash: one wipe of the lot at the end.
    struct Work {
      Sha1Run run;
      uint8_t inner_hash[SHA_DIGEST_LENGTH];
    } work;
    work.run.resume(sha1_inner_.h, chained_bytes(sha1_inner_));
    for (ByteSpan range : ranges) work.run.update(range);
    work.run.finish(work.inner_hash);
    work.run.resume(sha1_outer_.h, chained_bytes(sha1_outer_));
    work.run.update(ByteSpan(work.inner_hash, SHA_DIGEST_LENGTH));
    work.run.finish(out);
    OPENSSL_cleanse(&work, sizeof work);
    return;
  }
  SecretArray<64> inner_hash;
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
