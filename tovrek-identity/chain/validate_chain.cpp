#include "tovrek-identity/chain/validate_chain.hpp"

#include <algorithm>

#include "tovrek-identity/keys/certificate_signature.hpp"
#include "tovrek-identity/verify/freshness.hpp"
#include "tovrek-identity/x509/read_certificates.hpp"

namespace tovrek::identity {
namespace {

// Indices into the decoded chain, from the signing certificate (depth 0) up.
using Path = std::vector<size_t>;

// Builds the path greedily: at each step an anchor that verifies the last
// certificate ends it, else the first other certificate of the chain whose key
// verifies it is taken, with no going back. The first failure seen on the way
// is what a path that cannot be built reports.
Result<Path, VerifyError> build_path(const std::vector<Certificate>& chain, const std::vector<TrustAnchor>& anchors) {
  Path path{0};
  std::optional<ChainFailure> first_failure;
  const auto note = [&](ChainFailure f) {
    if (!first_failure) first_failure = f;
  };
  while (true) {
    const Certificate& last = chain[path.back()];
    const auto depth = static_cast<uint32_t>(path.size() - 1);
    for (const TrustAnchor& anchor : anchors) {
      if (anchor.subject != last.issuer) continue;
      auto verified = verify_certificate_signature(last, anchor.key, depth);
      if (verified) return path;
      note(verified.error());
    }
    std::optional<size_t> next;
    for (size_t i = 0; i < chain.size() && !next; ++i) {
      if (std::find(path.begin(), path.end(), i) != path.end() || chain[i].subject != last.issuer) continue;
      auto key = chain[i].p256_key();
      if (!key) {
        note({ChainReason::UnsupportedAlgorithm, depth + 1});
        continue;
      }
      auto verified = verify_certificate_signature(last, *key, depth);
      if (verified) next = i;
      else note(verified.error());
    }
    if (!next) {
      if (first_failure) return make_unexpected(VerifyError::invalid_chain(first_failure->reason, first_failure->depth));
      return make_unexpected(VerifyError::of(VerifyErrorKind::Untrusted));
    }
    path.push_back(*next);
  }
}

// The extensions this verifier understands, read once; any other critical
// extension, a repeated one or an unreadable one fails the certificate.
struct ReadExtensions {
  std::optional<BasicConstraints> basic_constraints;
  std::optional<KeyUsage> key_usage;
  std::optional<TnAuthList> tn_auth_list;
};

Result<ReadExtensions, ChainReason> read_extensions(const Certificate& certificate) {
  ReadExtensions out;
  if (!certificate.extensions) return out;
  const std::vector<Extension>& list = *certificate.extensions;
  for (size_t i = 0; i < list.size(); ++i) {
    const Extension& e = list[i];
    const auto earlier = [&](const Extension& o) { return o.extn_id == e.extn_id; };
    if (std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), earlier))
      return make_unexpected(ChainReason::DuplicateExtension);
    if (e.extn_id == der::oids::tn_auth_list()) {
      out.tn_auth_list = parse_tn_auth_list(e.extn_value);
      if (!out.tn_auth_list) return make_unexpected(ChainReason::UnreadableExtension);
    } else if (e.extn_id == der::oids::basic_constraints()) {
      out.basic_constraints = parse_basic_constraints(e.extn_value);
      if (!out.basic_constraints) return make_unexpected(ChainReason::UnreadableExtension);
    } else if (e.extn_id == der::oids::key_usage()) {
      out.key_usage = parse_key_usage(e.extn_value);
      if (!out.key_usage) return make_unexpected(ChainReason::UnreadableExtension);
    } else if (e.critical) {
      return make_unexpected(ChainReason::UnknownCriticalExtension);
    }
  }
  return out;
}

// One certificate of the path at depth, with its extensions read.
Result<ReadExtensions, VerifyError> check_certificate(const Certificate& c, uint32_t depth, uint64_t now) {
  if (now < c.not_before) return make_unexpected(VerifyError::at_depth(VerifyErrorKind::NotYetValid, depth));
  if (now > c.not_after) return make_unexpected(VerifyError::at_depth(VerifyErrorKind::Expired, depth));
  auto extensions = read_extensions(c);
  if (!extensions) return make_unexpected(VerifyError::invalid_chain(extensions.error(), depth));
  const auto fail = [&](ChainReason reason) { return make_unexpected(VerifyError::invalid_chain(reason, depth)); };
  if (depth == 0) {
    if (extensions->key_usage && !extensions->key_usage->has(KeyUsageBit::DigitalSignature))
      return fail(ChainReason::KeyUsageForbids);
    if (!c.p256_key()) return fail(ChainReason::UnsupportedAlgorithm);
  } else {
    if (!extensions->basic_constraints || !extensions->basic_constraints->ca) return fail(ChainReason::NotCa);
    if (extensions->key_usage && !extensions->key_usage->has(KeyUsageBit::KeyCertSign))
      return fail(ChainReason::KeyUsageForbids);
    const auto& limit = extensions->basic_constraints->path_len_constraint;
    if (limit && depth - 1 > *limit) return fail(ChainReason::PathTooLong);
  }
  return std::move(*extensions);
}

}  // namespace

Result<VerifiedPassport, VerifyError> validate_chain(const PendingVerification& pending, ByteSpan chain,
                                                     const std::vector<TrustAnchor>& anchors, uint64_t now) {
  const Claims& claims = pending.claims;
  if (auto fresh = check_freshness(claims.iat, pending.date, now, pending.settings.freshness_seconds); !fresh)
    return make_unexpected(fresh.error());

  auto octets = read_certificates(chain, kChainMaxSize, kChainMaxCertificates);
  if (!octets) return make_unexpected(VerifyError::bad_info(octets.error()));
  std::vector<Certificate> certificates;
  certificates.reserve(octets->size());
  for (const Bytes& der : *octets) {
    auto certificate = decode_certificate(der);
    if (!certificate) return make_unexpected(VerifyError::bad_info(certificate.error()));
    certificates.push_back(std::move(*certificate));
  }

  auto path = build_path(certificates, anchors);
  if (!path) return make_unexpected(path.error());
  std::optional<TnAuthList> signer_tn_auth_list;
  for (size_t depth = 0; depth < path->size(); ++depth) {
    auto extensions = check_certificate(certificates[(*path)[depth]], static_cast<uint32_t>(depth), now);
    if (!extensions) return make_unexpected(extensions.error());
    if (depth == 0) signer_tn_auth_list = std::move(extensions->tn_auth_list);
  }

  const Certificate& signer = certificates[0];
  const auto key = signer.p256_key();  // checked above at depth 0
  if (!key || !key->verify_message(as_bytes(pending.signing_input), pending.signature))
    return make_unexpected(VerifyError::of(VerifyErrorKind::BadSignature));

  std::optional<TnCoverage> coverage;
  if (signer_tn_auth_list)
    coverage = signer_tn_auth_list->covers(claims.orig, pending.settings.accept_service_provider_codes);
  if (!coverage) return make_unexpected(VerifyError::of(VerifyErrorKind::NumberNotCovered));

  VerifiedPassport out;
  out.orig = claims.orig;
  out.dest = claims.dest;
  out.certificate_url = pending.certificate_url;
  out.coverage = std::move(*coverage);
  out.iat = claims.iat;
  out.attestation = claims.attestation;
  out.origid = claims.origid;
  return out;
}

}  // namespace tovrek::identity
