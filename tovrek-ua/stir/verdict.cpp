/*
 * Turns the result of verifying a PASSporT into the verdict the host sees. A verifier error is
 * first mapped to a host-facing failure, and the failure then picks its outcome and SIP response
 * from a fixed table. A PASSporT that did verify is still compared with the request's calling
 * number and then its called parties, and a mismatch goes through the same table. The verdict is
 * valid when both comparisons hold. No state is kept between calls.
 */
#include <fmt/format.h>

#include <array>

#include "tovrek-ua/stir/claims.hpp"
#include "tovrek-ua/stir/verification.hpp"

namespace tovrek::ua {
namespace {

using identity::VerificationFailure;

// One row of the table below. Rows are found by the numeric value of VerificationFailure, so their
// order has to follow the enumerators: one added or moved there needs the same change here.
struct Prescribed {
  VerificationOutcome outcome;
  uint16_t status;
  std::string_view phrase;
};

// RFC 8224 section 6.2.2, by VerificationFailure.
constexpr std::array<Prescribed, 14> kPrescribed{{
    {VerificationOutcome::Absent, 428, "Use Identity Header"},
    {VerificationOutcome::Absent, 428, "Use Supported PASSporT Format"},
    {VerificationOutcome::Invalid, 438, "Invalid Identity Header"},
    {VerificationOutcome::Invalid, 437, "Unsupported Credential"},
    {VerificationOutcome::Invalid, 403, "Stale Date"},
    {VerificationOutcome::Invalid, 436, "Bad Identity Info"},
    {VerificationOutcome::Invalid, 436, "Bad Identity Info"},
    {VerificationOutcome::Invalid, 437, "Unsupported Credential"},
    {VerificationOutcome::Invalid, 437, "Unsupported Credential"},
    {VerificationOutcome::Invalid, 437, "Unsupported Credential"},
    {VerificationOutcome::Invalid, 438, "Invalid Identity Header"},
    {VerificationOutcome::Invalid, 438, "Invalid Identity Header"},
    {VerificationOutcome::Invalid, 438, "Invalid Identity Header"},
    {VerificationOutcome::Invalid, 438, "Invalid Identity Header"},
}};

// Numbers as "tn {}", then URIs as "uri {}", joined by ", ".
std::string passport_dest_text(const identity::PassportDest& dest) {
  std::string out;
  // Each item adds at least its kind and a space, so the text is empty just before the first item
  // and the separator never leads.
  auto add = [&](std::string_view kind, const std::string& item) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", kind, item);
  };
  for (const std::string& tn : dest.tn) add("tn", tn);
  for (const std::string& uri : dest.uri) add("uri", uri);
  return out;
}

// One shared number or URI is enough, so a request whose To and Request-URI differ passes when
// either is signed for. A called number that does not parse is skipped, and a request with no
// called party never matches.
bool names_a_called_party(const identity::PassportDest& signed_for, const identity::PassportDest& called) {
  for (const std::string& tn : called.tn)
    if (auto number = identity::CanonicalTn::parse(tn); number && signed_for.contains_tn(*number)) return true;
  for (const std::string& uri : called.uri)
    if (signed_for.contains_uri(uri)) return true;
  return false;
}

}  // namespace

// OrigMismatch and DestMismatch never come from here, since they need the request's claims;
// from_result finds them.
VerificationFailure failure_of(const identity::VerifyError& error) {
  using Kind = identity::VerifyErrorKind;
  using Info = identity::InfoReason;
  switch (error.kind) {
    case Kind::NoIdentity: return VerificationFailure::NoIdentity;
    case Kind::Malformed: return VerificationFailure::Malformed;
    case Kind::UnsupportedAlgorithm: return VerificationFailure::UnsupportedAlgorithm;
    case Kind::UnsupportedPpt: return VerificationFailure::UnsupportedPpt;
    case Kind::Stale: return VerificationFailure::Stale;
    case Kind::BadInfo:
      switch (error.info) {
        case Info::NoInfo:
        case Info::X5uMismatch: return VerificationFailure::Malformed;
        case Info::InfoNotAbsolute:
        case Info::SchemeNotFetched:
        case Info::FetchFailed: return VerificationFailure::CertificateUnavailable;
        case Info::NoCertificate:
        case Info::TooLarge:
        case Info::TooManyCertificates:
        case Info::UnreadableCertificate: return VerificationFailure::CertificateUnreadable;
      }
      // Reached just for a reason outside the cases above. Neither switch has a default, so
      // compilers that warn about unhandled enumerators can point at a new one.
      return VerificationFailure::CertificateUnreadable;
    case Kind::Untrusted: return VerificationFailure::Untrusted;
    case Kind::Expired:
    case Kind::NotYetValid: return VerificationFailure::Expired;
    case Kind::InvalidChain: return VerificationFailure::InvalidChain;
    case Kind::BadSignature: return VerificationFailure::BadSignature;
    case Kind::NumberNotCovered: return VerificationFailure::NumberNotCovered;
  }
  return VerificationFailure::Malformed;
}

CallerVerification CallerVerification::from_failure(VerificationFailure failure, std::string detail) {
  // at() throws for a failure beyond the last row instead of reading past the table.
  const Prescribed& p = kPrescribed.at(static_cast<size_t>(failure));
  CallerVerification v;
  v.outcome = p.outcome;
  v.failure = failure;
  v.detail = std::move(detail);
  // The refused flag stays false here: the response is what could be sent, and conclude decides by
  // the account's policy whether it is.
  v.response.emplace(p.status, std::string(p.phrase));
  return v;
}

CallerVerification CallerVerification::from_result(
    const Result<identity::VerifiedPassport, identity::VerifyError>& result, const ClaimedParties& claimed) {
  if (!result) return from_failure(failure_of(result.error()), identity::to_string(result.error()));
  const identity::VerifiedPassport& passport = *result;
  // The signature held, so the certificate's URL is known and kept. The attestation and orig stay
  // empty, and the signed number shows up in the detail text alone.
  auto mismatch = [&](VerificationFailure failure, std::string detail) {
    CallerVerification v = from_failure(failure, std::move(detail));
    v.certificate_url = passport.certificate_url;
    return v;
  };
  // The strings are compared exactly, which relies on both being in canonical form. A request that
  // names no calling number is a mismatch too. As this check comes first, a PASSporT wrong on both
  // sides is reported as OrigMismatch.
  if (!claimed.calling || *claimed.calling != passport.orig)
    return mismatch(VerificationFailure::OrigMismatch,
                    fmt::format("{}: signed for tn {}, the request is from {}",
                                identity::to_string(VerificationFailure::OrigMismatch), passport.orig,
                                claimed.calling ? "tn " + *claimed.calling : std::string("no number")));
  if (!names_a_called_party(passport.dest, claimed.called)) {
    std::string called = passport_dest_text(claimed.called);
    return mismatch(VerificationFailure::DestMismatch,
                    fmt::format("{}: signed for {}, the request is for {}",
                                identity::to_string(VerificationFailure::DestMismatch), passport_dest_text(passport.dest),
                                called.empty() ? std::string("no called party") : called));
  }
  // A valid verdict leaves failure, detail and response empty, and conclude never refuses it.
  CallerVerification v;
  v.outcome = VerificationOutcome::Valid;
  v.attestation = passport.attestation;
  v.orig = passport.orig;
  if (passport.origid) v.origid = identity::to_string(*passport.origid);
  v.certificate_url = passport.certificate_url;
  return v;
}

}  // namespace tovrek::ua
