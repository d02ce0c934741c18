#include "tovrek-identity/chain/trust_anchor.hpp"

#include "tovrek-identity/x509/read_certificates.hpp"

namespace tovrek::identity {

std::string to_string(const TrustAnchorError& error) {
  switch (error) {
    case TrustAnchorError::Unreadable: return "unreadable trust anchor";
    case TrustAnchorError::TooLarge: return "trust anchor too large";
    case TrustAnchorError::None: return "no trust anchor";
    case TrustAnchorError::NotP256: return "trust anchor key is not P-256";
  }
  return "unreadable trust anchor";
}

Result<size_t, TrustAnchorError> load_trust_anchors(ByteSpan bytes, std::vector<TrustAnchor>& anchors) {
  auto certificates = read_certificates(bytes);
  if (!certificates) {
    switch (certificates.error()) {
      case InfoReason::NoCertificate: return make_unexpected(TrustAnchorError::None);
      case InfoReason::TooLarge: return make_unexpected(TrustAnchorError::TooLarge);
      default: return make_unexpected(TrustAnchorError::Unreadable);
    }
  }
  std::vector<TrustAnchor> loaded;
  loaded.reserve(certificates->size());
  for (const Bytes& der : *certificates) {
    auto certificate = decode_certificate(der);
    if (!certificate)
      return make_unexpected(certificate.error() == InfoReason::TooLarge ? TrustAnchorError::TooLarge
                                                                          : TrustAnchorError::Unreadable);
    auto key = certificate->p256_key();
    if (!key) return make_unexpected(TrustAnchorError::NotP256);
    loaded.push_back(TrustAnchor{std::move(certificate->subject), std::move(*key)});
  }
  anchors.insert(anchors.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  return loaded.size();
}

}  // namespace tovrek::identity
