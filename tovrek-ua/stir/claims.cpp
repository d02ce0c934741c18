/*
 * Works out whom a received INVITE claims as its caller and its called parties. Both sides go
 * through tn_of_uri, which yields a canonical telephone number or nothing. Without a number a
 * caller's URI is passed over, while a called URI is kept in normalized form.
 */
#include "tovrek-ua/stir/claims.hpp"

#include <variant>

#include "tovrek-core/uri.hpp"
#include "tovrek-identity/numbers/normalize_uri.hpp"

namespace tovrek::ua {

std::optional<identity::CanonicalTn> tn_of_uri(std::string_view uri) {
  auto parsed = core::Uri::parse(uri);
  if (!parsed) return std::nullopt;
  std::string_view number;
  core::UriParts parts = parsed->split();
  if (const auto* sip = std::get_if<core::SipUri>(&parts)) {
    if (!sip->user) return std::nullopt;
    number = *sip->user;
  } else {
    const auto& opaque = std::get<core::OpaqueUri>(parts);
    if (opaque.scheme.kind != core::Scheme::Kind::Tel) return std::nullopt;
    number = opaque.rest;
  }
  // Cuts parameters off: "+123;ext=4" leaves "+123", and without a ';' the whole text is used.
  return identity::canonical_tn(number.substr(0, number.find(';')));
}

ClaimedParties claimed_parties(const core::RawMessage& invite, const std::vector<std::string_view>& asserted) {
  ClaimedParties out;
  for (std::string_view uri : asserted)
    if (std::optional<identity::CanonicalTn> tn = tn_of_uri(uri)) {
      out.calling = tn->text();
      break;
    }
  // From is consulted only when no asserted URI gave a number; if it gives none either, calling
  // stays empty.
  if (!out.calling)
    if (auto from = invite.from_header())
      if (std::optional<identity::CanonicalTn> tn = tn_of_uri(from->uri().text())) out.calling = tn->text();

  auto add_called = [&](std::string_view uri) {
    if (std::optional<identity::CanonicalTn> tn = tn_of_uri(uri))
      out.called.tn.push_back(tn->text());
    else
      out.called.uri.push_back(identity::normalize_uri(uri));
  };
  if (auto to = invite.to_header()) add_called(to->uri().text());
  if (auto target = invite.request_uri(); target && *target) add_called((*target)->text());
  return out;
}

}  // namespace tovrek::ua
