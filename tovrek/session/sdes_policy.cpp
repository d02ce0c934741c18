/*
 * Chooses SDES suites and keys for offers, answers and rekeying. An answer takes its suite from
 * the first acceptable crypto line of the offer's first media section, then keeps or draws a key
 * for it. The same line selection decides whether a best-effort offer is unusable. Rekeying reads
 * the suite and tag in use under the session lock and edits the SDP after releasing it.
 */
#include "tovrek/session/sdes_policy.hpp"

#include <algorithm>

#include "tovrek-base/secret.hpp"
#include "tovrek-rtp/srtp/keys.hpp"
#include "tovrek/session/media_settings.hpp"

namespace tovrek::session {
namespace {

using core::SrtpSuite;
using core::sdp::Attribute;
using core::sdp::CryptoAttribute;
using core::sdp::MediaDescription;
using core::sdp::eq_ignore_ascii_case;

bool sdes_token_starts(std::string_view token, std::string_view prefix) {
  return token.size() >= prefix.size() && eq_ignore_ascii_case(token.substr(0, prefix.size()), prefix);
}

bool sdes_suite_allowed(SrtpSuite suite, const std::optional<std::vector<SrtpSuite>>& allowed) {
  return !allowed || std::find(allowed->begin(), allowed->end(), suite) != allowed->end();
}

bool has_crypto_line(const MediaDescription& m) {
  return std::any_of(m.attributes.begin(), m.attributes.end(), [](const Attribute& a) { return a.name == "crypto"; });
}

}  // namespace

SdesKeyMaterial draw_sdes_key(SrtpSuite suite, crypto::Entropy& generator) {
  const auto info = core::srtp_suite_info(suite);
  const size_t key_len = info.key_len, salt_len = info.salt_len;
  std::array<uint8_t, 32> first = generator.draw();
  std::array<uint8_t, 32> second{};
  // A 16-byte key with a 14-byte salt needs 30 bytes and fits one draw; a 32-byte key with the
  // same salt needs 46 and takes a second.
  if (key_len + salt_len > first.size()) second = generator.draw();
  SecretBytes joined(key_len + salt_len);
  uint8_t* out = joined.data();
  std::copy_n(first.begin(), key_len, out);
  // 16-byte keys take their salt from the rest of the first draw; 32-byte keys from a second one.
  const uint8_t* salt = key_len == 16 ? first.data() + 16 : second.data();
  std::copy_n(salt, salt_len, out + key_len);
  // Both draws still hold key bytes after the copy, so they are wiped before the stack space is
  // reused.
  secure_wipe(first.data(), first.size());
  secure_wipe(second.data(), second.size());
  return SdesKeyMaterial::from_joined(std::move(joined), key_len);
}

std::vector<SdesOfferKey> sdes_offer_keys(crypto::Entropy& generator, const MediaProfile& profile) {
  std::vector<SdesOfferKey> keys;
  for (SrtpSuite suite : profile.srtp_suites ? *profile.srtp_suites : default_srtp_suite_order())
    keys.push_back(SdesOfferKey{suite, draw_sdes_key(suite, generator)});
  return keys;
}

std::optional<SdesOfferKey> sdes_answer_key(crypto::Entropy& generator, const MediaProfile& profile,
                                            const std::vector<MediaDescription>& offer_media,
                                            std::optional<SdesOfferKey> previous) {
  // Only this policy can leave an answer without a key, and only when no active section of the
  // offer is secure; under other policies a plain offer still gets one.
  if (profile.srtp_policy == SrtpPolicy::NotOffered &&
      std::none_of(offer_media.begin(), offer_media.end(),
                   [](const MediaDescription& m) { return m.port != 0 && m.is_secure(); }))
    return std::nullopt;  // `previous` is wiped as it goes
  // This suite stands when the offer has no media or its first section has no acceptable crypto
  // line.
  SrtpSuite suite = SrtpSuite::AesCm80;
  if (!offer_media.empty())
    if (auto chosen = choose_crypto_attribute(offer_media.front().attributes, profile.srtp_suites))
      suite = chosen->suite;
  // A fresh key is drawn only when there is no previous one or the suite has changed.
  if (previous && previous->suite == suite) return previous;
  return SdesOfferKey{suite, draw_sdes_key(suite, generator)};
}

bool crypto_session_params_known(std::span<const std::string> tokens) {
  for (const std::string& token : tokens) {
    // An empty token refuses the whole line, and the check must precede front(), which needs at
    // least one character.
    if (token.empty()) return false;
    if (token.front() == '-') continue;  // optional: may be ignored
    // Known does not mean accepted: UNENCRYPTED_SRTP passes here, and choose_crypto_attribute then
    // skips the line for it. A mandatory token outside this list, such as FEC_ORDER, refuses the
    // line.
    if (eq_ignore_ascii_case(token, "UNENCRYPTED_SRTP") || eq_ignore_ascii_case(token, "UNENCRYPTED_SRTCP") ||
        eq_ignore_ascii_case(token, "UNAUTHENTICATED_SRTP") || sdes_token_starts(token, "KDR=") ||
        sdes_token_starts(token, "WSH="))
      continue;
    return false;
  }
  return true;
}

std::optional<CryptoAttribute> choose_crypto_attribute(std::span<const Attribute> attributes,
                                                       const std::optional<std::vector<SrtpSuite>>& allowed) {
  // The far end's order decides and `allowed` only filters: if the offer lists suite A before B
  // and both are allowed, A wins even when `allowed` names B first.
  for (const Attribute& a : attributes) {
    if (a.name != "crypto" || !a.value) continue;
    auto fields = CryptoAttribute::split(*a.value);
    // The raw tokens are screened before the full parse, so an unknown mandatory parameter rules
    // the line out whatever the parse would make of it.
    if (!fields || !crypto_session_params_known(fields->session_params)) continue;
    auto parsed = CryptoAttribute::parse(*fields);
    if (!parsed || parsed->key_params.size() != 1) continue;
    const auto& mki = parsed->key_params.front().mki;
    // Building the MKI is the test of whether its value and length can be used; a line without one
    // passes.
    if (mki && !rtp::SrtpMki::make(mki->value, mki->length)) continue;
    const auto& params = parsed->session_params;
    // Weakened protection and key derivation rates are not run here.
    if (params.unencrypted_srtp || params.unencrypted_srtcp || params.unauthenticated_srtp || params.kdr) continue;
    if (!sdes_suite_allowed(parsed->suite, allowed)) continue;
    return parsed;
  }
  return std::nullopt;
}

bool best_effort_crypto_unusable(const MediaProfile& profile, const core::sdp::SessionDescription* offer) {
  if (!offer || offer->media.empty() || profile.srtp_policy != SrtpPolicy::BestEffort) return false;
  const MediaDescription& first = offer->media.front();
  // Only a plain, active first section with at least one crypto line can count as unusable; one
  // with no crypto lines is simply an unencrypted offer.
  if (first.port == 0 || first.is_secure() || !has_crypto_line(first)) return false;
  return !choose_crypto_attribute(first.attributes, profile.srtp_suites);
}

bool rekey_sdes_offer(MediaTables& tables, uint32_t call_id, std::vector<MediaDescription>& media) {
  auto found = tables.media_sessions.find(call_id);
  if (found == tables.media_sessions.end() || !found->second) return false;
  std::optional<std::pair<uint32_t, SrtpSuite>> in_use;
  {
    // The lock lasts for this block only: the tag and suite are copied out, so the key is drawn
    // and the SDP edited without holding the session.
    auto session = MediaSession::lock(*found->second);
    if (const auto* sdes = std::get_if<core::sdp::StreamKeys::Sdes>(&session->negotiated.keys.value))
      in_use.emplace(sdes->ours.tag, sdes->ours.suite);
  }
  if (!in_use) return false;
  auto audio = std::find_if(media.begin(), media.end(),
                            [](const MediaDescription& m) { return m.media == "audio" && m.port != 0; });
  if (audio == media.end()) return false;
  const auto [tag, suite] = *in_use;
  Attribute line = CryptoAttribute::to_attribute(
      CryptoAttribute::make(tag, suite, draw_sdes_key(suite, tables.media_entropy)).to_value());
  auto& attributes = audio->attributes;
  auto first = std::find_if(attributes.begin(), attributes.end(), [](const Attribute& a) { return a.name == "crypto"; });
  // An index is kept because the erase invalidates iterators. Nothing before the first crypto line
  // is removed, so it stays right: with crypto lines at 1 and 2 of four attributes, two remain and
  // the new line goes in at 1. Without any crypto line the index is the size, and the line is
  // appended.
  const size_t at = static_cast<size_t>(first - attributes.begin());
  std::erase_if(attributes, [](const Attribute& a) { return a.name == "crypto"; });
  attributes.insert(attributes.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  return true;
}

}  // namespace tovrek::session
