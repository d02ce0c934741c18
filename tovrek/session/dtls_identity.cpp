/*
 * Makes and hands out the certificate and key that DTLS calls present. dtls_identity_create looks
 * first at the call's own record, then at the shared slot in the tables, and only then has
 * make_identity draw a key and a serial, sign a certificate and take its fingerprint. The slot is
 * written only after all of that has succeeded. Identities are shared and const, so replacing the
 * slot leaves calls that hold the older one undisturbed.
 */
#include "tovrek/session/dtls_identity.hpp"

#include <algorithm>

#include "tovrek-base/saturating.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-dtls/self_signed.hpp"

namespace tovrek::session {
namespace {

constexpr uint64_t kValiditySlack = 2592000;  // thirty days either side of now
constexpr uint64_t kRenewAhead = 86400;
constexpr int kKeyAttempts = 32;

// The full Unix time, never the NTP timestamp's seconds, which wrap in 2036;
// none: 1970.
uint64_t identity_unix_now(const std::optional<ua::WallClock>& wall_clock, Instant now) {
  return wall_clock ? wall_clock->unix_at(now) : 0;
}

Result<crypto::P256PrivateKey, MediaError> draw_identity_key(crypto::Entropy& generator) {
  // A P-256 scalar must be neither zero nor as large as the group order, so a random draw can be
  // refused and is then drawn afresh. Each draw is wiped whether or not it served.
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    std::array<uint8_t, 32> draw = generator.draw();
    auto key = crypto::P256PrivateKey::from_scalar(ByteSpan(draw.data(), draw.size()));
    secure_wipe(draw.data(), draw.size());
    if (key) return std::move(*key);
  }
  return make_unexpected(MediaError::of(MediaError::Kind::DtlsIdentity));
}

Result<std::shared_ptr<const DtlsIdentity>, MediaError> make_identity(crypto::Entropy& generator,
                                                                      uint64_t unix_now) {
  const auto failed = make_unexpected(MediaError::of(MediaError::Kind::DtlsIdentity));
  auto key = draw_identity_key(generator);
  if (!key) return make_unexpected(key.error());
  // X.509 limits a common name to 64 characters.
  if (kDtlsCommonName.empty() || kDtlsCommonName.size() > 64) return failed;
  std::array<uint8_t, 32> draw = generator.draw();
  const auto serial = dtls_serial_from_draw(draw);
  secure_wipe(draw.data(), draw.size());  // the unused half too
  dtls::CertificateValidity validity;
  // Clamped because the unsigned subtraction would wrap. With no wall clock, unix_now is 0 and the
  // certificate runs from 0 to 2592000.
  validity.not_before = unix_now > kValiditySlack ? unix_now - kValiditySlack : 0;
  validity.not_after = saturating_add<uint64_t>(unix_now, kValiditySlack);  // beyond year 9999 the writer refuses it
  auto certificate = dtls::self_signed_certificate(*key, ByteSpan(serial.data(), serial.size()), validity,
                                                   kDtlsCommonName);
  if (!certificate) return failed;
  // Taken over the very bytes the handshake will present, and before the certificate is moved away
  // below.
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
  // Tested after the mask, since a draw starting with 0x80 and fifteen zero bytes becomes zero
  // only through it. A serial must be positive, so that one becomes 1.
  if (std::all_of(serial.begin(), serial.end(), [](uint8_t b) { return b == 0; })) serial.back() = 1;
  return serial;
}

Result<std::shared_ptr<const DtlsIdentity>, MediaError> dtls_identity_create(
    MediaTables& tables, bool existing_call, uint32_t call_id, Instant now,
    const std::optional<ua::WallClock>& wall_clock) {
  // Returned whatever its expiry, because the far end may already have been told this fingerprint.
  // A new identity is not written to the call's record here.
  if (existing_call)
    if (const CallEntry* entry = tables.call_entry(call_id); entry && entry->dtls_identity) return entry->dtls_identity;
  const uint64_t unix_now = identity_unix_now(wall_clock, now);
  // An identity made at time T ends at T + 2592000 and is reused while now is below T + 2505600,
  // that is for 29 days. The saturating sum keeps a huge clock value from wrapping round and
  // passing as early.
  if (tables.dtls_identity && saturating_add<uint64_t>(unix_now, kRenewAhead) < tables.dtls_identity->not_after)
    return tables.dtls_identity;
  auto made = make_identity(tables.media_entropy, unix_now);
  if (!made) return make_unexpected(made.error());
  tables.dtls_identity = *made;
  return *made;
}

}  // namespace tovrek::session
