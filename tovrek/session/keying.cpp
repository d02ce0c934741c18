/*
 * Turns negotiated crypto lines into SRTP keys and works out what a new agreement changes.
 * check_keying_change first requires the same kind of keying, then compares DTLS fingerprints or,
 * for SDES, each direction's line; a line that differs is converted by sdes_keys_from_crypto.
 * Nothing is applied here: the caller receives the new keys or an error.
 */
#include "tovrek/session/keying.hpp"

namespace tovrek::session {
namespace {

using core::SrtpSuite;
using core::sdp::CryptoAttribute;
using core::sdp::StreamKeys;


Result<std::optional<SdesKeys>, MediaError> compare_sdes_keys(const CryptoAttribute& old, const CryptoAttribute& next) {
  if (old.key_params == next.key_params) {
    if (srtp_suite_class(old.suite) != srtp_suite_class(next.suite))
      return make_unexpected(MediaError::of(MediaError::Kind::UnusableKeying));
    // The same key under another suite of the same class is not equal, so it goes on and is
    // returned as new keys.
    if (old == next) return std::optional<SdesKeys>{};
  }
  auto keys = sdes_keys_from_crypto(next);
  if (!keys) return make_unexpected(keys.error());
  return std::optional<SdesKeys>{std::move(*keys)};
}

}  // namespace

int srtp_suite_class(SrtpSuite suite) {
  switch (suite) {
    case SrtpSuite::AesF8:
      return 1;
    case SrtpSuite::AeadAes128Gcm:
    case SrtpSuite::AeadAes256Gcm:
      return 2;
    // A suite added to the enum lands in class 0 unless it gets a case of its own.
    default:
      return 0;
  }
}

Result<SdesKeys, MediaError> sdes_keys_from_crypto(const CryptoAttribute& crypto) {
  // An empty key list is refused too, so front() below has an element.
  if (crypto.key_params.size() != 1 || crypto.session_params != core::sdp::SessionParams{})
    return make_unexpected(MediaError::of(MediaError::Kind::UnusableKeying));
  const core::sdp::KeyParam& key = crypto.key_params.front();
  rtp::SrtpParams params;
  params.suite = crypto.suite;
  params.lifetime = key.lifetime;  // the reader holds it to 2^31, which SRTP counts
  if (key.mki) {
    params.mki = rtp::SrtpMki::make(key.mki->value, key.mki->length);
    if (!params.mki) return make_unexpected(MediaError::of(MediaError::Kind::UnusableKeying));
  }
  return SdesKeys{params, key.key};
}

Result<KeyingUpdate, MediaError> check_keying_change(const StreamKeys& applied, const StreamKeys& next) {
  // With equal indexes, the std::get calls below cannot throw.
  if (applied.value.index() != next.value.index())
    return make_unexpected(MediaError::of(MediaError::Kind::KeyingChanged));
  if (const auto* old_dtls = std::get_if<StreamKeys::Dtls>(&applied.value)) {
    if (old_dtls->fingerprints != std::get<StreamKeys::Dtls>(next.value).fingerprints)
      return make_unexpected(MediaError::of(MediaError::Kind::DtlsFingerprintChanged));
    return KeyingUpdate{};
  }
  const auto* old_sdes = std::get_if<StreamKeys::Sdes>(&applied.value);
  if (!old_sdes) return KeyingUpdate{};
  const auto& new_sdes = std::get<StreamKeys::Sdes>(next.value);
  KeyingUpdate update;
  auto theirs = compare_sdes_keys(old_sdes->theirs, new_sdes.theirs);
  if (!theirs) return make_unexpected(theirs.error());
  // Both directions are checked before either is stored, so a failure never yields half an update.
  auto ours = compare_sdes_keys(old_sdes->ours, new_sdes.ours);
  if (!ours) return make_unexpected(ours.error());
  update.theirs = std::move(*theirs);
  update.ours = std::move(*ours);
  return update;
}

}  // namespace tovrek::session
