// The PASSporT a signing account puts on the calls it places.
#include "tovrek-ua/call/sign_invite.hpp"

#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/stir/claims.hpp"
#include "tovrek-ua/stir/date.hpp"
#include "tovrek-ua/stir/trust.hpp"

namespace tovrek::ua {

// Builds the Identity value for an outgoing call by filling a set of claims from the wall clock,
// the target URI and the account's signing settings, then signing them. An account without signing
// settings gets an empty optional, not an error.
Result<std::optional<IdentityHeader>, Error> signed_identity(const std::optional<WallClock>& wall_clock,
                                                             const AccountConfig& account, const core::Uri& target,
                                                             bool application_date, Instant now) {
  if (!account.signing) return std::optional<IdentityHeader>();
  const StirSigning& signing = *account.signing;
  // Checked after the signing test, so an account that does not sign needs no clock.
  if (!wall_clock) return make_unexpected(Error(error::NoWallClock{}));
  identity::Claims claims;
  claims.iat = wall_clock->unix_at(now);
  if (std::optional<identity::CanonicalTn> tn = tn_of_uri(target.text()))
    claims.dest = identity::PassportDest::from_tn(*tn);
  else
    claims.dest = identity::PassportDest::from_uri(target.text());
  claims.orig = signing.orig;
  if (!signing.origid || !signing.signer) return make_unexpected(Error(error::Signing{}));
  claims.attestation = signing.attestation;
  claims.origid = identity::OriginationId{*signing.origid};
  auto value = identity::sign(*signing.signer, claims);
  if (!value) return make_unexpected(Error(error::Signing{}));
  IdentityHeader out{std::move(*value), std::nullopt};
  // The Date is made from the same second as the signed iat, so the two agree.
  if (!application_date) out.date = fixdate_value(claims.iat);
  return std::optional<IdentityHeader>(std::move(out));
}

}  // namespace tovrek::ua
