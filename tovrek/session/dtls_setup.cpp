#include "tovrek/session/dtls_setup.hpp"

namespace tovrek::engine {

using dtls::SetupRole;

Result<std::vector<uint16_t>, MediaError> dtls_profiles(const std::optional<std::vector<core::SrtpSuite>>& suites) {
  using core::SrtpSuite;
  static const std::vector<SrtpSuite> kDefault{SrtpSuite::AeadAes256Gcm, SrtpSuite::AeadAes128Gcm, SrtpSuite::AesCm80,
                                               SrtpSuite::AesCm32};
  std::vector<uint16_t> profiles;
  for (SrtpSuite suite : suites ? *suites : kDefault) {
    switch (suite) {
      case SrtpSuite::AesCm80:
        profiles.push_back(1);
        break;
      case SrtpSuite::AesCm32:
        profiles.push_back(2);
        break;
      case SrtpSuite::AeadAes128Gcm:
        profiles.push_back(7);
        break;
      case SrtpSuite::AeadAes256Gcm:
        profiles.push_back(8);
        break;
      case SrtpSuite::AesF8:
      case SrtpSuite::Aes256Cm80:
      case SrtpSuite::Aes256Cm32:
        break;  // DTLS-SRTP has no profile for these
    }
  }
  if (profiles.empty()) return make_unexpected(MediaError::of(MediaError::Kind::DtlsProfile));
  return profiles;
}

Result<std::optional<dtls::HandshakeRole>, MediaError> dtls_role_at_creation(const std::optional<std::string>& ours,
                                                                             bool ours_in_answer,
                                                                             const std::optional<std::string>& theirs) {
  const auto refused = make_unexpected(MediaError::of(MediaError::Kind::DtlsRole));
  if (!ours) return refused;
  const auto our_role = dtls::parse_setup_role(*ours);
  if (!our_role) return refused;
  std::optional<SetupRole> their_role;
  if (theirs) {
    their_role = dtls::parse_setup_role(*theirs);
    if (!their_role) return refused;
  }
  // RFC 4145: an absent value is active in an offer and passive in an answer.
  const SetupRole answer = ours_in_answer ? *our_role : their_role.value_or(SetupRole::Passive);
  const SetupRole offer = ours_in_answer ? their_role.value_or(SetupRole::Active) : *our_role;
  const auto answerer_is = [&](dtls::HandshakeRole role) -> std::optional<dtls::HandshakeRole> {
    if (ours_in_answer) return role;
    return role == dtls::HandshakeRole::Client ? dtls::HandshakeRole::Server : dtls::HandshakeRole::Client;
  };
  switch (answer) {
    case SetupRole::Active:
      if (offer == SetupRole::Passive || offer == SetupRole::ActPass) return answerer_is(dtls::HandshakeRole::Client);
      return refused;
    case SetupRole::Passive:
      if (offer == SetupRole::Active || offer == SetupRole::ActPass) return answerer_is(dtls::HandshakeRole::Server);
      return refused;
    case SetupRole::ActPass:
      return refused;
    case SetupRole::HoldConn:
      return std::optional<dtls::HandshakeRole>{};
  }
  return refused;
}

}  // namespace tovrek::engine
