#include "tovrek-identity/passport/objects.hpp"

#include <algorithm>

#include "tovrek-identity/json/reader.hpp"
#include "tovrek-identity/numbers/canonical_tn.hpp"
#include "tovrek-identity/numbers/normalize_uri.hpp"

namespace tovrek::identity {
namespace {

VerifyError header_error() { return VerifyError::malformed(SyntaxReason::Header); }
VerifyError claims_error() { return VerifyError::malformed(SyntaxReason::Claims); }

std::optional<uint64_t> read_u64_digits(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string to_string(const Attestation& a) {
  switch (a) {
    case Attestation::A: return "A";
    case Attestation::B: return "B";
    case Attestation::C: return "C";
  }
  return "C";
}

Result<PassportHeader, VerifyError> read_passport_header(ByteSpan decoded) {
  auto doc = parse_json_document(decoded);
  if (!doc || !doc->is_object()) return make_unexpected(VerifyError::malformed(SyntaxReason::NotJsonObject));
  if (doc->as_object()->empty()) return make_unexpected(header_error());
  const JsonValue* typ = doc->member("typ");
  if (typ == nullptr || typ->as_string() == nullptr || *typ->as_string() != "passport")
    return make_unexpected(header_error());
  const JsonValue* alg = doc->member("alg");
  if (alg == nullptr || alg->as_string() == nullptr) return make_unexpected(header_error());
  if (*alg->as_string() != "ES256") return make_unexpected(VerifyError::of(VerifyErrorKind::UnsupportedAlgorithm));
  if (doc->member("crit") != nullptr) return make_unexpected(VerifyError::malformed(SyntaxReason::CriticalHeader));
  PassportHeader out;
  const JsonValue* x5u = doc->member("x5u");
  if (const JsonValue* ppt = doc->member("ppt")) {
    if (ppt->as_string() == nullptr) return make_unexpected(header_error());
    if (*ppt->as_string() != "shaken") return make_unexpected(VerifyError::of(VerifyErrorKind::UnsupportedPpt));
    if (x5u == nullptr) return make_unexpected(header_error());
    out.shaken = true;
  }
  if (x5u != nullptr) {
    if (x5u->as_string() == nullptr) return make_unexpected(header_error());
    out.x5u = *x5u->as_string();
  }
  return out;
}

Result<Claims, VerifyError> read_claims(ByteSpan decoded, bool shaken) {
  auto doc = parse_json_document(decoded);
  if (!doc || !doc->is_object()) return make_unexpected(VerifyError::malformed(SyntaxReason::NotJsonObject));
  Claims out;
  const JsonValue* iat = doc->member("iat");
  if (iat == nullptr || iat->as_number() == nullptr) return make_unexpected(claims_error());
  auto iat_value = read_u64_digits(iat->as_number()->text);
  if (!iat_value) return make_unexpected(claims_error());
  out.iat = *iat_value;

  const JsonValue* orig = doc->member("orig");
  const JsonValue* orig_tn = orig ? orig->member("tn") : nullptr;
  if (orig_tn == nullptr || orig_tn->as_string() == nullptr || !is_canonical_tn_text(*orig_tn->as_string()))
    return make_unexpected(claims_error());
  out.orig = *orig_tn->as_string();

  const JsonValue* dest = doc->member("dest");
  if (dest == nullptr || !dest->is_object()) return make_unexpected(claims_error());
  if (const JsonValue* tn = dest->member("tn")) {
    const JsonValue::Array* list = tn->as_array();
    if (list == nullptr) return make_unexpected(claims_error());
    for (const JsonValue& e : *list) {
      if (e.as_string() == nullptr || !is_canonical_tn_text(*e.as_string())) return make_unexpected(claims_error());
      out.dest.tn.push_back(*e.as_string());
    }
  }
  if (const JsonValue* uri = dest->member("uri")) {
    const JsonValue::Array* list = uri->as_array();
    if (list == nullptr) return make_unexpected(claims_error());
    for (const JsonValue& e : *list) {
      if (e.as_string() == nullptr) return make_unexpected(claims_error());
      out.dest.uri.push_back(*e.as_string());
    }
  }
  if (out.dest.empty()) return make_unexpected(claims_error());

  if (shaken) {
    const JsonValue* attest = doc->member("attest");
    const std::string* letter = attest ? attest->as_string() : nullptr;
    if (letter == nullptr || letter->size() != 1) return make_unexpected(claims_error());
    switch ((*letter)[0]) {
      case 'A': out.attestation = Attestation::A; break;
      case 'B': out.attestation = Attestation::B; break;
      case 'C': out.attestation = Attestation::C; break;
      default: return make_unexpected(claims_error());
    }
    const JsonValue* origid = doc->member("origid");
    const std::string* id_text = origid ? origid->as_string() : nullptr;
    auto id = id_text ? parse_origid(*id_text) : std::nullopt;
    if (!id) return make_unexpected(claims_error());
    out.origid = *id;
  }
  return out;
}

JsonValue build_header(std::string_view certificate_url, bool shaken) {
  JsonValue::Object members;
  members.push_back({"alg", JsonValue::string("ES256")});
  if (shaken) members.push_back({"ppt", JsonValue::string("shaken")});
  members.push_back({"typ", JsonValue::string("passport")});
  members.push_back({"x5u", JsonValue::string(std::string(certificate_url))});
  return JsonValue::object(std::move(members));
}

JsonValue build_claims(const Claims& claims, bool shaken) {
  JsonValue::Object dest;
  if (!claims.dest.tn.empty()) {
    std::vector<std::string> numbers = claims.dest.tn;
    std::stable_sort(numbers.begin(), numbers.end());
    JsonValue::Array list;
    for (std::string& n : numbers) list.push_back(JsonValue::string(std::move(n)));
    dest.push_back({"tn", JsonValue::array(std::move(list))});
  }
  if (!claims.dest.uri.empty()) {
    std::vector<std::string> uris;
    for (const std::string& u : claims.dest.uri) uris.push_back(normalize_uri(u));
    std::stable_sort(uris.begin(), uris.end());
    JsonValue::Array list;
    for (std::string& u : uris) list.push_back(JsonValue::string(std::move(u)));
    dest.push_back({"uri", JsonValue::array(std::move(list))});
  }
  JsonValue::Object members;
  members.push_back({"dest", JsonValue::object(std::move(dest))});
  members.push_back({"iat", JsonValue::number(std::to_string(claims.iat))});
  JsonValue::Object orig;
  orig.push_back({"tn", JsonValue::string(claims.orig)});
  members.push_back({"orig", JsonValue::object(std::move(orig))});
  if (shaken && claims.attestation && claims.origid) {
    members.push_back({"attest", JsonValue::string(to_string(*claims.attestation))});
    members.push_back({"origid", JsonValue::string(to_string(*claims.origid))});
  }
  return JsonValue::object(std::move(members));
}

}  // namespace tovrek::identity
