#include "tovrek-crypto/digest.hpp"

#include <stdexcept>

namespace tovrek::crypto {

namespace detail {

const EVP_MD* evp_md(DigestAlgorithm algorithm) {
  // Explicit fetches, kept for the life of the process: an implicit fetch on every
  // init costs a lookup per packet.
  static EVP_MD* const table[] = {
      EVP_MD_fetch(nullptr, "MD5", nullptr),    EVP_MD_fetch(nullptr, "SHA1", nullptr),
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
      EVP_MD_fetch(nullptr, "SHA512", nullptr),
  };
  const EVP_MD* md = table[static_cast<size_t>(algorithm)];
  if (md == nullptr) backend_panic("EVP_MD_fetch");
  return md;
}

}  // namespace detail

namespace {

template <size_t N>
std::array<uint8_t, N> one_shot(DigestAlgorithm algorithm, ByteSpan data) {
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, detail::evp_md(algorithm), nullptr) != 1 || len != N)
    detail::backend_panic("EVP_Digest");
  return out;
}

}  // namespace

Md5Digest md5(ByteSpan data) { return one_shot<16>(DigestAlgorithm::Md5, data); }
Sha1Digest sha1(ByteSpan data) { return one_shot<20>(DigestAlgorithm::Sha1, data); }
Sha256Digest sha256(ByteSpan data) { return one_shot<32>(DigestAlgorithm::Sha256, data); }
Sha384Digest sha384(ByteSpan data) { return one_shot<48>(DigestAlgorithm::Sha384, data); }
Sha512Digest sha512(ByteSpan data) { return one_shot<64>(DigestAlgorithm::Sha512, data); }

Sha256Digest sha512_256(ByteSpan data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512_256(), nullptr) != 1 || len != out.size())
    detail::backend_panic("EVP_Digest");
  return out;
}

Bytes digest(DigestAlgorithm algorithm, ByteSpan data) { return Hasher(algorithm).update(data).finish(); }

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), detail::evp_md(algorithm), nullptr) != 1)
    detail::backend_panic("EVP_DigestInit_ex");
}

Hasher::Hasher(const Hasher& other) : algorithm_(other.algorithm_), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) detail::backend_panic("EVP_MD_CTX_copy_ex");
}

Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) {
    Hasher copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Hasher& Hasher::update(ByteSpan data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    detail::backend_panic("EVP_DigestUpdate");
  return *this;
}

void Hasher::finish(std::span<uint8_t> out) {
  if (out.size() != size()) throw std::invalid_argument("Hasher::finish: output size differs from the digest size");
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
    detail::backend_panic("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex(ctx_.get(), detail::evp_md(algorithm_), nullptr) != 1)
    detail::backend_panic("EVP_DigestInit_ex");
}

Bytes Hasher::finish() {
  Bytes out(size());
  finish(out);
  return out;
}

}  // namespace tovrek::crypto
