#include "tovrek-rtp/srtp/context.hpp"

#include <algorithm>

#include "tovrek-crypto/compare.hpp"
#include "tovrek-rtp/srtp/transform.hpp"

namespace tovrek::rtp {

namespace {

using K = SrtpError::Kind;

bool fits_suite(SrtpSuite suite, const SrtpMasterKey& master) {
  const core::SrtpSuiteInfo info = core::srtp_suite_info(suite);
  return master.key().size() == info.key_len && master.salt().size() == info.salt_len;
}

}  // namespace

uint64_t srtp_packet_limit(std::optional<uint64_t> lifetime, uint64_t cap) {
  if (!lifetime) return cap;
  const uint64_t packets = std::max<uint64_t>(*lifetime, 1);
  return std::min(packets - 1, cap);
}

bool same_master_key(const SrtpMasterKey& a, const SrtpMasterKey& b) {
  return a.key_len() == b.key_len() && crypto::constant_time_equal(a.bytes(), b.bytes());
}

SrtpKeys::SrtpKeys(SrtpSuite suite, std::optional<uint8_t> kdr, SrtpMasterKey master)
    : kdr_(kdr), suite_(suite), master_(std::move(master)) {
  if (!fits_suite(suite_, master_)) return;
  rtp_ = derive(0, kSrtpLabels);
  rtcp_ = derive(0, kSrtcpLabels);
  if (!rtp_ || !rtcp_) {
    rtp_.reset();
    rtcp_.reset();
  }
  valid_ = rtp_.has_value() && rtcp_.has_value();
}

std::optional<SrtpCipher> SrtpKeys::derive(uint64_t r, const SrtpLabels& labels) const {
  const core::SrtpSuiteInfo info = core::srtp_suite_info(suite_);
  // A rate of 2^0 hands r through unchanged.
  const SrtpSessionKeys keys = srtp_session_keys(master_, uint8_t{0}, r, info.key_len, info.salt_len,
                                                 info.aead ? 0 : kSrtpAuthKeyLength, labels);
  return SrtpCipher::create(suite_, keys);
}

// Both ciphers are present exactly when valid_: asking it keeps the flags at
// the ciphers' far ends out of the cache.
SrtpCipher* SrtpKeys::rtp_for(uint64_t index, std::optional<SrtpCipher>& fresh) {
  if (!valid_) return nullptr;
  const uint64_t r = srtp_kdf_r(kdr_, index);
  if (r == rtp_r_) return &*rtp_;
  fresh = derive(r, kSrtpLabels);
  return fresh ? &*fresh : nullptr;
}

SrtpCipher* SrtpKeys::rtcp_for(uint32_t index, std::optional<SrtpCipher>& fresh) {
  if (!valid_) return nullptr;
  const uint64_t r = srtp_kdf_r(kdr_, index);
  if (r == rtcp_r_) return &*rtcp_;
  fresh = derive(r, kSrtcpLabels);
  return fresh ? &*fresh : nullptr;
}

void SrtpKeys::commit_rtp(uint64_t index, std::optional<SrtpCipher>& fresh) {
  if (!fresh) return;
  rtp_ = std::move(fresh);  // the old cipher's contexts wipe themselves when freed
  fresh.reset();
  rtp_r_ = srtp_kdf_r(kdr_, index);
}

void SrtpKeys::commit_rtcp(uint32_t index, std::optional<SrtpCipher>& fresh) {
  if (!fresh) return;
  rtcp_ = std::move(fresh);
  fresh.reset();
  rtcp_r_ = srtp_kdf_r(kdr_, index);
}

SrtpContext::SrtpContext(SrtpParams params, SrtpMasterKey master)
    : params_(params), keys_(params.suite, params.kdr, std::move(master)) {}

Result<size_t, SrtpError> SrtpContext::protect_rtp(std::span<uint8_t> buffer, size_t length) {
  prefetch_rtp();
  if (!keys_.valid()) return make_unexpected(SrtpError::of(K::NoKeys));
  if (rtp_sent_ >= srtp_packet_limit(params_.lifetime, kSrtpMaxPackets))
    return make_unexpected(SrtpError::of(K::KeyLifetimeReached));
  if (length > buffer.size() || length == 0) return make_unexpected(SrtpError::bad_length(length));
  const auto header_len = srtp_header_length(ByteSpan(buffer.data(), length));
  if (!header_len) return make_unexpected(SrtpError::of(K::Malformed));
  const size_t needed = length + srtp_overhead(params_);
  if (needed > buffer.size()) return make_unexpected(SrtpError::buffer_too_small(needed, buffer.size()));

  const uint16_t seq = load_be16(buffer.data() + 2);
  uint32_t roc = last_sent_.roc;
  if (last_sent_.valid) {
    if (static_cast<int16_t>(static_cast<uint16_t>(seq - last_sent_.sequence)) < 1)
      return make_unexpected(SrtpError::of(K::IndexNotAdvancing));
    if (seq < last_sent_.sequence) {
      if (roc == 0xFFFFFFFFu) return make_unexpected(SrtpError::of(K::IndexNotAdvancing));
      ++roc;
    }
  }
  const uint64_t index = uint64_t{roc} << 16 | seq;
  std::optional<SrtpCipher> fresh;
  SrtpCipher* cipher = keys_.rtp_for(index, fresh);
  if (!cipher) return make_unexpected(SrtpError::of(K::NoKeys));
  auto sealed = seal_rtp(*cipher, params_, buffer, length, *header_len, roc);
  if (!sealed) return sealed;
  keys_.commit_rtp(index, fresh);
  last_sent_ = {true, seq, roc};
  ++rtp_sent_;
  return sealed;
}

Result<size_t, SrtpError> SrtpContext::protect_rtcp(std::span<uint8_t> buffer, size_t length) {
  if (!keys_.valid()) return make_unexpected(SrtpError::of(K::NoKeys));
  if (rtcp_sent_ >= srtp_packet_limit(params_.lifetime, kSrtcpMaxPackets))
    return make_unexpected(SrtpError::of(K::KeyLifetimeReached));
  if (length > buffer.size() || length < 8) return make_unexpected(SrtpError::bad_length(length));
  const size_t needed = length + srtcp_overhead(params_);
  if (needed > buffer.size()) return make_unexpected(SrtpError::buffer_too_small(needed, buffer.size()));
  const uint32_t index = rtcp_index_;
  std::optional<SrtpCipher> fresh;
  SrtpCipher* cipher = keys_.rtcp_for(index, fresh);
  if (!cipher) return make_unexpected(SrtpError::of(K::NoKeys));
  auto sealed = seal_rtcp(*cipher, params_, buffer, length, index);
  if (!sealed) return sealed;
  keys_.commit_rtcp(index, fresh);
  rtcp_index_ = (index + 1) & 0x7FFFFFFFu;
  ++rtcp_sent_;
  return sealed;
}

void SrtpContext::rekey(SrtpParams params, SrtpMasterKey master, bool keep) {
  const bool same = same_master_key(master, keys_.master());
  params_ = params;
  keys_ = SrtpKeys(params.suite, params.kdr, std::move(master));
  if (keep || same) return;
  last_sent_ = {};
  rtp_sent_ = 0;
  rtcp_sent_ = 0;
  rtcp_index_ = 0;
}

}  // namespace tovrek::rtp
