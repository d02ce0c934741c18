#include "tovrek-rtp/srtp/kdf.hpp"

#include <algorithm>

#include "tovrek-crypto/aes_ctr.hpp"

namespace tovrek::rtp {

SecretBytes srtp_kdf(const SrtpMasterKey& master, uint8_t label, uint64_t r, size_t length) {
  auto prf = crypto::AesCtr::create(master.key());
  if (!prf) return {};
  SecretArray<16> x;
  const ByteSpan salt = master.salt();
  std::copy_n(salt.begin(), std::min<size_t>(salt.size(), 14), x.data());
  x.data()[7] ^= label;
  for (int i = 0; i < 6; ++i) x.data()[8 + i] ^= static_cast<uint8_t>(r >> (8 * (5 - i)));
  // The last two bytes are zero and count blocks, as the AES-CM keystream does.
  SecretBytes out(length);
  prf->keystream(std::span<const uint8_t, 16>(x.data(), 16), out.mutable_span());
  return out;
}

uint64_t srtp_kdf_r(std::optional<uint8_t> rate, uint64_t index) {
  if (!rate) return 0;
  return *rate >= 64 ? 0 : index >> *rate;
}

SrtpSessionKeys srtp_session_keys(const SrtpMasterKey& master, std::optional<uint8_t> rate, uint64_t index,
                                  size_t key_len, size_t salt_len, size_t auth_len, SrtpLabels labels) {
  const uint64_t r = srtp_kdf_r(rate, index);
  SrtpSessionKeys keys{srtp_kdf(master, labels.encryption, r, key_len), srtp_kdf(master, labels.salt, r, salt_len),
                       std::nullopt};
  if (auth_len > 0) keys.authentication = srtp_kdf(master, labels.authentication, r, auth_len);
  return keys;
}

}  // namespace tovrek::rtp
