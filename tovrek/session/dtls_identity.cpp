#include "tovrek/session/dtls_identity.hpp"

#include <algorithm>

#include "tovrek-base/secret.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-dtls/self_signed.hpp"

namespace tovrek::engine {
namespace {

constexpr uint64_t kNtpToUnix = 2208988800;  // 1900 to 1970
constexpr uint64_t kValiditySlack = 2592000;  // thirty days either side of now
constexpr uint64_t kRenewAhead = 86400;
constexpr int kKeyAttempts = 32;

uint64_t identity_ntp_seconds(const NtpAnchor& wall_clock, Instant now) {
  const Duration since = now.duration_since(wall_clock.at);  // zero before the anchor
  // 32.32 fixed point; the sum stops at the largest value.
  const unsigned __int128 fraction = (static_cast<unsigned __int128>(since.subsec_nanos()) << 32) / 1000000000u;
  const unsigned __int128 elapsed = (static_cast<unsigned __int128>(since.secs()) << 32) + fraction;
  const unsigned __int128 sum = wall_clock.ntp + elapsed;
  const uint64_t ntp = sum > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(sum);
  return ntp >> 32;
}

Result<crypto::P256PrivateKey, MediaError> draw_identity_key(crypto::Entropy& generator) {
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    std::array<uint8_t, 32> draw = generator.draw();
    auto key = crypto::P256PrivateKey::from_scalar(ByteSpan(draw.data(), draw.size()));
    secure_wipe(draw.data(), draw.size());
    if (key) return std::move(*key);
  }
  return make_unexpected(MediaError::of(MediaError::Kind::DtlsIdentity));
}

Result<std::shared_ptr<const DtlsIdentity>, MediaError> make_identity(crypto::Entropy& generator,
                                                                      uint64_t ntp_seconds) {
  const auto failed = make_unexpected(MediaError::of(MediaError::Kind::DtlsIdentity));
  auto key = draw_identity_key(generator);
  if (!key) return make_unexpected(key.error());
  if (kDtlsCommonName.empty() || kDtlsCommonName.size() > 64) return failed;
  std::array<uint8_t, 32> draw = generator.draw();
  const auto serial = dtls_serial_from_draw(draw);
  secure_wipe(draw.data(), draw.size());  // the unused half too
  const uint64_t unix_now = ntp_seconds > kNtpToUnix ? ntp_seconds - kNtpToUnix : 0;
  const uint64_t slack_back = kNtpToUnix + kValiditySlack;
  dtls::CertificateValidity validity;
  validity.not_before = ntp_seconds > slack_back ? ntp_seconds - slack_back : 0;
  validity.not_after = unix_now + kValiditySlack;
  auto certificate = dtls::self_signed_certificate(*key, ByteSpan(serial.data(), serial.size()), validity,
                                                   kDtlsCommonName);
  if (!certificate) return failed;
  std::string fingerprint;
  dtls::certificate_fingerprint_sha256(*certificate).fmt(fingerprint);
  return std::make_shared<const DtlsIdentity>(
      DtlsIdentity{std::move(*certificate), std::move(fingerprint), std::move(*key), validity.not_after});
}

}  // namespace

std::array<uint8_t, 16> dtls_serial_from_draw(const std::array<uint8_t, 32>& draw) {
  std::array<uint8_t, 16> serial{};
  std::copy_n(draw.begin(), serial.size(), serial.begin());
  serial[0] &= 0x7f;  // a positive INTEGER without a leading zero byte
  if (std::all_of(serial.begin(), serial.end(), [](uint8_t b) { return b == 0; })) serial.back() = 1;
  return serial;
}

Result<std::shared_ptr<const DtlsIdentity>, MediaError> dtls_identity_create(MediaTables& tables, bool existing_call,
                                                                             uint32_t call_id, Instant now,
                                                                             const NtpAnchor& wall_clock) {
  if (existing_call)
    if (const CallEntry* entry = tables.call_entry(call_id); entry && entry->dtls_identity) return entry->dtls_identity;
  const uint64_t ntp_seconds = identity_ntp_seconds(wall_clock, now);
  const uint64_t unix_now = ntp_seconds > kNtpToUnix ? ntp_seconds - kNtpToUnix : 0;
  if (tables.dtls_identity && unix_now + kRenewAhead < tables.dtls_identity->not_after) return tables.dtls_identity;
  auto made = make_identity(tables.media_entropy, ntp_seconds);
  if (!made) return make_unexpected(made.error());
  tables.dtls_identity = *made;
  return *made;
}

}  // namespace tovrek::engine
