#pragma once
// SDES keying policy: the keys an offer carries, which of the far end's
// a=crypto lines this end lets bind it, and the key an answer carries.
// Every key drawn here and then not used is wiped as it is dropped.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-core/sdp/crypto.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek/session/media_profile.hpp"
#include "tovrek/session/media_tables.hpp"

namespace tovrek::session {

using core::sdp::SdesKeyMaterial;

struct SdesOfferKey {
  core::SrtpSuite suite = core::SrtpSuite::AesCm80;
  SdesKeyMaterial key;
};

// A fresh master key and salt for the suite.
SdesKeyMaterial draw_sdes_key(core::SrtpSuite suite, crypto::Entropy& generator);

// One fresh key per suite of the profile's list (or the default order), in order.
std::vector<SdesOfferKey> sdes_offer_keys(crypto::Entropy& generator, const MediaProfile& profile);

// The key this end answers with; a previous key of the same suite is kept
// as it is, any other previous key is wiped.
std::optional<SdesOfferKey> sdes_answer_key(crypto::Entropy& generator, const MediaProfile& profile,
                                            const std::vector<core::sdp::MediaDescription>& offer_media,
                                            std::optional<SdesOfferKey> previous);

// The first a=crypto line this end may be held to: known session parameters
// only, one key, a usable MKI, no weakening flag, no KDR, an allowed suite
// (none given: every suite).
std::optional<core::sdp::CryptoAttribute> choose_crypto_attribute(
    std::span<const core::sdp::Attribute> attributes, const std::optional<std::vector<core::SrtpSuite>>& allowed);

// RFC 4568 section 6.3: a line with an unknown mandatory parameter is never taken.
bool crypto_session_params_known(std::span<const std::string> tokens);

// A plain BestEffort offer whose crypto lines are all unusable: refused with 488.
bool best_effort_crypto_unusable(const MediaProfile& profile, const core::sdp::SessionDescription* offer);

// Replaces the crypto lines of the first active audio section by one fresh
// key of the suite and tag in use; false (nothing changed) unless the call
// is keyed by SDES.
bool rekey_sdes_offer(MediaTables& tables, uint32_t call_id, std::vector<core::sdp::MediaDescription>& media);

}  // namespace tovrek::session
