#include "tovrek-rtp/srtp/transform.hpp"

#include <array>

#include "tovrek-crypto/compare.hpp"

namespace tovrek::rtp {

namespace {

using K = SrtpError::Kind;

// What a packet needs of its suite, taken from the suite table at compile
// time: a packet then reads two bytes instead of the whole table.
struct SuiteTag {
  uint8_t srtp_tag_len = 0;
  bool aead = false;
};
constexpr auto kSuiteTags = [] {
  std::array<SuiteTag, core::kSrtpSuiteCount> tags{};
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto info = core::srtp_suite_info(static_cast<SrtpSuite>(i));
    tags[i] = SuiteTag{info.srtp_tag_len, info.aead};
  }
  return tags;
}();

// Out-of-range suites read as the first, as the suite table does.
const SuiteTag& suite_tag(SrtpSuite suite) {
  const auto i = static_cast<size_t>(suite);
  return kSuiteTags[i < kSuiteTags.size() ? i : 0];
}

bool is_aead(SrtpSuite suite) { return suite_tag(suite).aead; }

}  // namespace

std::optional<size_t> srtp_header_length(ByteSpan packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  size_t len = 12 + 4 * size_t{packet[0] & 0x0Fu};
  if (packet[0] & 0x10) {
    if (len + 4 > packet.size()) return std::nullopt;
    len += 4 + 4 * size_t{load_be16(packet.data() + len + 2)};
  }
  if (len > packet.size()) return std::nullopt;
  return len;
}

size_t srtp_tag_length(const SrtpParams& params) {
  if (is_aead(params.suite)) return kAeadTagLength;
  return params.authenticate_rtp ? suite_tag(params.suite).srtp_tag_len : 0;
}

size_t srtp_overhead(const SrtpParams& params) { return srtp_tag_length(params) + params.mki_len(); }

size_t srtcp_overhead(const SrtpParams& params) {
  return 4 + (is_aead(params.suite) ? kAeadTagLength : kSrtcpTagLength) + params.mki_len();
}

Result<size_t, SrtpError> seal_rtp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> buffer,
                                   size_t length, size_t header_len, uint32_t roc) {
  const uint16_t seq = load_be16(buffer.data() + 2);
  const uint64_t index = uint64_t{roc} << 16 | seq;
  const ByteSpan header(buffer.data(), header_len);
  std::span<uint8_t> payload = buffer.subspan(header_len, length - header_len);
  size_t end = length;
  if (cipher.aead()) {
    if (length + kAeadTagLength > buffer.size())
      return make_unexpected(SrtpError::buffer_too_small(length + kAeadTagLength, buffer.size()));
    const auto iv = cipher.rtp_gcm_iv(load_be32(buffer.data() + 8), roc, seq);
    if (!cipher.gcm().seal(iv, {header}, payload, buffer.subspan(end, kAeadTagLength)))
      return make_unexpected(SrtpError::of(K::CipherRefused));
    end += kAeadTagLength;
  } else if (params.encrypt_rtp) {
    if (!cipher.apply_rtp(header, roc, index, payload)) return make_unexpected(SrtpError::of(K::CipherRefused));
  }
  if (params.mki) {
    params.mki->write(buffer.data() + end);
    end += params.mki->len();
  }
  if (!cipher.aead() && params.authenticate_rtp) {
    uint8_t roc_bytes[4];
    store_be32(roc_bytes, roc);
    const auto tag = cipher.mac({ByteSpan(buffer.data(), length), ByteSpan(roc_bytes, 4)});
    const size_t tag_len = srtp_tag_length(params);
    std::copy_n(tag.begin(), tag_len, buffer.data() + end);
    end += tag_len;
  }
  return end;
}

Result<size_t, SrtpError> open_rtp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> packet,
                                   size_t header_len, uint32_t roc) {
  const size_t tag_len = srtp_tag_length(params);
  const size_t mki_len = params.mki_len();
  const size_t clear_len = packet.size() - tag_len - mki_len;
  const uint16_t seq = load_be16(packet.data() + 2);
  const ByteSpan header(packet.data(), header_len);
  if (cipher.aead()) {
    // The MKI follows the tag.
    if (params.mki && !params.mki->matches(packet.data() + clear_len + tag_len))
      return make_unexpected(SrtpError::of(K::MkiMismatch));
    const auto iv = cipher.rtp_gcm_iv(load_be32(packet.data() + 8), roc, seq);
    if (!cipher.gcm().open(iv, {header}, packet.subspan(header_len, clear_len - header_len),
                           ByteSpan(packet.data() + clear_len, tag_len)))
      return make_unexpected(SrtpError::of(K::AuthenticationFailed));
    return clear_len;
  }
  if (params.mki && !params.mki->matches(packet.data() + clear_len))
    return make_unexpected(SrtpError::of(K::MkiMismatch));
  if (params.authenticate_rtp) {
    uint8_t roc_bytes[4];
    store_be32(roc_bytes, roc);
    const auto tag = cipher.mac({ByteSpan(packet.data(), clear_len), ByteSpan(roc_bytes, 4)});
    if (!crypto::constant_time_equal(ByteSpan(tag.data(), tag_len), packet.last(tag_len)))
      return make_unexpected(SrtpError::of(K::AuthenticationFailed));
  }
  if (params.encrypt_rtp) {
    std::span<uint8_t> payload = packet.subspan(header_len, clear_len - header_len);
    if (payload.size() > kMaxKeystreamBytes) return make_unexpected(SrtpError::of(K::CipherRefused));
    if (!cipher.apply_rtp(header, roc, uint64_t{roc} << 16 | seq, payload))
      return make_unexpected(SrtpError::of(K::CipherRefused));
  }
  return clear_len;
}

Result<size_t, SrtpError> seal_rtcp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> buffer,
                                    size_t length, uint32_t index) {
  const bool e = params.encrypt_rtcp;
  const uint32_t word = (e ? 0x80000000u : 0) | (index & 0x7FFFFFFFu);
  uint8_t word_bytes[4];
  store_be32(word_bytes, word);
  const ByteSpan header(buffer.data(), 8);
  std::span<uint8_t> payload = buffer.subspan(8, length - 8);
  size_t end = length;
  if (cipher.aead()) {
    if (length + kAeadTagLength > buffer.size())
      return make_unexpected(SrtpError::buffer_too_small(length + kAeadTagLength, buffer.size()));
    const auto iv = cipher.rtcp_gcm_iv(load_be32(buffer.data() + 4), index);
    const ByteSpan word_span(word_bytes, 4);
    const std::span<uint8_t> tag = buffer.subspan(end, kAeadTagLength);
    const bool sealed = e ? cipher.gcm().seal(iv, {header, word_span}, payload, tag).has_value()
                          : cipher.gcm().seal(iv, {header, ByteSpan(payload), word_span}, {}, tag).has_value();
    if (!sealed) return make_unexpected(SrtpError::of(K::CipherRefused));
    end += kAeadTagLength;
    std::copy_n(word_bytes, 4, buffer.data() + end);
    end += 4;
    if (params.mki) {
      params.mki->write(buffer.data() + end);
      end += params.mki->len();
    }
    return end;
  }
  if (e && !cipher.apply_rtcp(header, word, payload)) return make_unexpected(SrtpError::of(K::CipherRefused));
  std::copy_n(word_bytes, 4, buffer.data() + end);
  end += 4;
  const size_t authenticated = end;
  if (params.mki) {
    params.mki->write(buffer.data() + end);
    end += params.mki->len();
  }
  const auto tag = cipher.mac({ByteSpan(buffer.data(), authenticated)});
  std::copy_n(tag.begin(), kSrtcpTagLength, buffer.data() + end);
  return end + kSrtcpTagLength;
}

Result<SrtcpLayout, SrtpError> srtcp_layout(const SrtpParams& params, ByteSpan packet) {
  const size_t mki_len = params.mki_len();
  const size_t len = packet.size();
  SrtcpLayout layout;
  if (is_aead(params.suite)) {
    // ... tag, index word, MKI.
    if (len < 8 + kAeadTagLength + 4 + mki_len) return make_unexpected(SrtpError::bad_length(len));
    layout.word_at = len - mki_len - 4;
    layout.clear_len = layout.word_at - kAeadTagLength;
  } else {
    // ... index word, MKI, tag.
    if (len < 8 + 4 + mki_len + kSrtcpTagLength) return make_unexpected(SrtpError::bad_length(len));
    layout.word_at = len - kSrtcpTagLength - mki_len - 4;
    layout.clear_len = layout.word_at;
  }
  const uint32_t word = load_be32(packet.data() + layout.word_at);
  layout.index = word & 0x7FFFFFFFu;
  layout.encrypted = (word & 0x80000000u) != 0;
  return layout;
}

Result<size_t, SrtpError> open_rtcp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> packet,
                                    const SrtcpLayout& layout) {
  const size_t mki_at = layout.word_at + 4;
  if (params.mki && !params.mki->matches(packet.data() + mki_at))
    return make_unexpected(SrtpError::of(K::MkiMismatch));
  const ByteSpan header(packet.data(), 8);
  const ByteSpan word(packet.data() + layout.word_at, 4);
  std::span<uint8_t> payload = packet.subspan(8, layout.clear_len - 8);
  if (cipher.aead()) {
    const auto iv = cipher.rtcp_gcm_iv(load_be32(packet.data() + 4), layout.index);
    const ByteSpan tag(packet.data() + layout.clear_len, kAeadTagLength);
    const bool opened = layout.encrypted
                            ? cipher.gcm().open(iv, {header, word}, payload, tag).has_value()
                            : cipher.gcm().open(iv, {header, ByteSpan(payload), word}, {}, tag).has_value();
    if (!opened) return make_unexpected(SrtpError::of(K::AuthenticationFailed));
    return layout.clear_len;
  }
  const auto tag = cipher.mac({ByteSpan(packet.data(), layout.word_at + 4)});
  if (!crypto::constant_time_equal(ByteSpan(tag.data(), kSrtcpTagLength), packet.last(kSrtcpTagLength)))
    return make_unexpected(SrtpError::of(K::AuthenticationFailed));
  if (layout.encrypted) {
    if (payload.size() > kMaxKeystreamBytes) return make_unexpected(SrtpError::of(K::CipherRefused));
    if (!cipher.apply_rtcp(header, load_be32(word.data()), payload))
      return make_unexpected(SrtpError::of(K::CipherRefused));
  }
  return layout.clear_len;
}

}  // namespace tovrek::rtp
