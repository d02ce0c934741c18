/*
 * Turns the challenge fields of a 401 or 407 into cached entries and builds the credentials that
 * answer them. A ChallengeRecord gathers the digest and bearer entries of one To URI: absorb
 * updates them from a response, authorization_fields reads them to build header values, and reject
 * closes them. Building does not advance the nonce counts; the caller passes the used nonces to
 * ChallengeCache::count_nonces once the request is sent. An entry is identified by its proxy flag
 * and realm together.
 */
#include "tovrek-core/endpoint/auth_challenges.hpp"

#include "tovrek-base/secret.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-crypto/compare.hpp"

namespace tovrek::core {
namespace {

std::optional<SharedText> param_text(const AuthHeader& field, std::string_view name) {
  auto raw = auth_param(field.params, name);
  if (!raw) return std::nullopt;
  return shared_text_from_utf8(unquote(*raw).view());
}

bool scheme_is(const AuthHeader& field, std::string_view scheme) {
  return field.scheme.size() == scheme.size() && ascii_iequals(field.scheme, scheme);
}

// Looks for "auth" as a whole list item, ignoring case: "auth-int, auth" matches on its second
// item, while "auth-int" alone does not.
bool offers_auth(std::string_view raw) {
  std::string_view v = trim_blank(raw);
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  while (true) {
    size_t comma = v.find(',');
    if (ascii_iequals(trim_blank(v.substr(0, comma)), "auth")) return true;
    if (comma == std::string_view::npos) return false;
    v = v.substr(comma + 1);
  }
}

constexpr bool is_token_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n'; }

std::string_view trim_token_blank(std::string_view t) {
  while (!t.empty() && is_token_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_token_blank(t.back())) t.remove_suffix(1);
  return t;
}

// The token of the first "Bearer <token>" value among the fields.
std::optional<std::string_view> presented_token(const RawMessageView& request, KnownName field) {
  auto values = request.field_values(field);
  while (auto v = values.next()) {
    std::string_view t = trim_token_blank(*v);
    // Six letters and a blank make 7 characters the minimum. The text is already trimmed, so a
    // bare "Bearer" has 6 and is passed over.
    if (t.size() < 7 || !ascii_iequals(t.substr(0, 6), "bearer")) continue;
    // Without this check a longer scheme name that merely starts with "bearer" would be read as
    // one.
    if (t[6] != ' ' && t[6] != '\t') continue;
    std::string_view token = trim_token_blank(t.substr(6));
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

// Lets a record recognize a token it has seen without storing the token itself.
std::array<uint8_t, 32> fingerprint(std::string_view token) { return sha256_digest(as_bytes(token)); }

// Takes the same time wherever the two values differ, so timing tells nothing about how much of
// them matches.
bool same_fingerprint(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  return crypto::constant_time_equal(a, b);
}

// Walks the challenge fields of a response: WWW-Authenticate (proxy false),
// then Proxy-Authenticate (proxy true); fields that do not read are skipped.
template <class F>
void for_each_challenge(const RawMessageView& response, F&& f) {
  for (auto [name, proxy] : {std::pair{KnownName::WwwAuthenticate, false}, {KnownName::ProxyAuthenticate, true}}) {
    auto values = response.field_values(name);
    while (auto v = values.next()) {
      auto field = AuthHeader::parse(*v);
      if (field) f(*field, proxy);
    }
  }
}

}  // namespace

std::string to_string(const BearerError& error) {
  switch (error.kind) {
    case BearerError::Kind::InvalidRequest: return "invalid_request";
    case BearerError::Kind::InvalidToken: return "invalid_token";
    case BearerError::Kind::InsufficientScope: return "insufficient_scope";
    case BearerError::Kind::InvalidScope: return "invalid_scope";
    case BearerError::Kind::Other: break;
  }
  return error.text ? *error.text : std::string();
}

// None for a challenge that cannot be answered: another scheme, an unknown algorithm, or no usable
// realm or nonce. The caller then goes on to the next field, which may offer the same realm with a
// known algorithm.
std::optional<DigestChallenge> parse_challenge(const AuthHeader& field, bool proxy) {
  if (!scheme_is(field, "Digest")) return std::nullopt;
  DigestChallenge c;
  c.proxy = proxy;
  if (auto raw = auth_param(field.params, "algorithm")) {
    auto alg = digest_algorithm_from_token(unquote(*raw).view());
    if (!alg) return std::nullopt;
    c.algorithm = *alg;
  }
  if (auto raw = auth_param(field.params, "qop")) c.qop_auth = offers_auth(*raw);
  // MD5 is the one algorithm accepted without the "auth" quality of protection.
  if (c.algorithm != DigestAlgorithm::Md5 && !c.qop_auth) return std::nullopt;
  auto realm = param_text(field, "realm");
  if (!realm) return std::nullopt;
  auto nonce = param_text(field, "nonce");
  if (!nonce) return std::nullopt;
  c.realm = std::move(*realm);
  c.nonce = std::move(*nonce);
  c.opaque = param_text(field, "opaque");
  if (auto raw = auth_param(field.params, "stale")) c.stale = ascii_iequals(unquote(*raw).view(), "true");
  return c;
}

std::optional<BearerChallenge> parse_bearer_challenge(const AuthHeader& field, bool proxy) {
  if (!scheme_is(field, "Bearer")) return std::nullopt;
  BearerChallenge c;
  c.proxy = proxy;
  if (auto server = param_text(field, "authz_server"); server && (*server)->size() >= 8 &&
                                                         ascii_iequals(std::string_view(**server).substr(0, 8), "https://"))
    c.authz_server = std::move(*server);
  auto realm = param_text(field, "realm");
  // Unlike for digest, a missing realm is no reason to refuse. The field is filled either way,
  // because the space comparisons dereference it.
  c.realm = realm ? std::move(*realm) : shared_text("");
  if (auto scope = param_text(field, "scope"); scope && !(*scope)->empty()) c.scope = std::move(*scope);
  if (auto error = param_text(field, "error")) {
    BearerError e;
    const std::string& t = **error;
    // Error codes are matched with exact case. The text is kept for each kind, and to_string falls
    // back on it for Other.
    e.kind = t == "invalid_request"      ? BearerError::Kind::InvalidRequest
             : t == "invalid_token"      ? BearerError::Kind::InvalidToken
             : t == "insufficient_scope" ? BearerError::Kind::InsufficientScope
             : t == "invalid_scope"      ? BearerError::Kind::InvalidScope
                                         : BearerError::Kind::Other;
    e.text = std::move(*error);
    c.error = std::move(e);
  }
  return c;
}

std::vector<PresentedCredentials> presented_credentials(const RawMessageView& request) {
  std::vector<PresentedCredentials> out;
  for (auto [name, proxy] : {std::pair{KnownName::Authorization, false}, {KnownName::ProxyAuthorization, true}}) {
    auto values = request.field_values(name);
    while (auto v = values.next()) {
      auto field = AuthHeader::parse(*v);
      if (!field) continue;
      auto realm = auth_param(field->params, "realm");
      auto nonce = auth_param(field->params, "nonce");
      // Bearer credentials normally carry neither parameter and drop out here, which leaves the
      // digest ones that absorb compares by nonce.
      if (!realm || !nonce) continue;
      out.push_back({std::string(unquote(*realm).view()), proxy, std::string(unquote(*nonce).view())});
    }
  }
  return out;
}

// Wipes what is still here. Values already moved into another owner are that owner's to wipe.
AuthorizationFields::~AuthorizationFields() {
  for (auto& f : fields)
    if (!f.value.empty()) secure_wipe(f.value.data(), f.value.size());
}

// Merges a response's challenges into the record and tells whether to give up. The request shows
// which credentials the server had in hand when it challenged, which separates a refusal from a
// first challenge.
bool ChallengeRecord::absorb(const RawMessageView& response, const RawMessageView& request,
                             std::string_view fresh_cnonce) {
  const auto presented = presented_credentials(request);
  auto id = request.call_id();
  SharedText call_id = shared_text(id ? *id : std::string_view());
  // Starts true, so a response without a single readable challenge also ends in giving up.
  bool give_up = true;
  std::vector<std::pair<bool, std::string>> seen;

  for_each_challenge(response, [&](const AuthHeader& field, bool proxy) {
    if (auto bearer = parse_bearer_challenge(field, proxy)) {
      // One bearer challenge is enough to keep the request answerable, since the user agent may
      // obtain another token.
      give_up = false;
      auto token = presented_token(request, proxy ? KnownName::ProxyAuthorization : KnownName::Authorization);
      for (auto& e : bearers_) {
        if (e.challenge.proxy != proxy || *e.challenge.realm != *bearer->realm) continue;
        e.challenge = std::move(*bearer);
        e.rejected = false;
        e.call_id = call_id;
        // A request without a token leaves the earlier fingerprint in place, so a token presented
        // before is still recognized.
        if (token) {
          e.token_presented = true;
          e.token_fingerprint = fingerprint(*token);
        }
        return;
      }
      BearerEntry e{std::move(*bearer), call_id, token.has_value(), {}, false};
      if (token) e.token_fingerprint = fingerprint(*token);
      bearers_.push_back(std::move(e));
      return;
    }
    auto digest = parse_challenge(field, proxy);
    if (!digest) return;
    // If a server offers SHA-256 and then MD5 for one realm, the MD5 challenge is ignored. An
    // unreadable challenge never gets into this list and so does not block the one after it.
    for (const auto& [p, r] : seen)
      if (p == proxy && r == *digest->realm) return;  // the first of a protection space wins
    seen.emplace_back(proxy, *digest->realm);

    bool refused_now = false;
    DigestEntry* entry = nullptr;
    for (auto& e : digests_)
      if (e.challenge.proxy == proxy && *e.challenge.realm == *digest->realm) {
        entry = &e;
        break;
      }
    // The count starts at 0 because it holds the uses so far; the first answer is built with 1.
    if (!entry) {
      digests_.push_back({shared_text(fresh_cnonce), call_id, std::move(*digest), 0, false});
    } else if (*entry->challenge.nonce != *digest->nonce) {
      // The count belongs to the nonce, so a new nonce restarts it with a fresh cnonce and also
      // lifts an earlier rejection.
      entry->cnonce = shared_text(fresh_cnonce);
      entry->nc = 0;
      entry->challenge = std::move(*digest);
      entry->rejected = false;
      entry->call_id = call_id;
    } else if (digest->stale) {
      // Stale with an unchanged nonce is no refusal of the credentials. The entry opens again and
      // keeps its cnonce and running count.
      entry->challenge = std::move(*digest);
      entry->rejected = false;
      entry->call_id = call_id;
    } else {
      // The same nonce again, not stale, means refusal only if this request carried credentials
      // for it or the entry was rejected before. A request sent without them, say in parallel with
      // the first, merely updates the Call-ID.
      bool presented_these = false;
      for (const auto& p : presented)
        if (p.proxy == proxy && p.realm == *digest->realm && p.nonce == *digest->nonce) presented_these = true;
      if (presented_these || entry->rejected) {
        entry->rejected = true;
        refused_now = true;
      } else {
        entry->call_id = call_id;
      }
    }
    // Stays true only while each digest space so far has refused: with one realm refused and
    // another one new, the result is false.
    give_up = give_up && refused_now;
  });
  return give_up;
}

// Closes the spaces named in the response whatever their nonce. A bearer challenge closes the
// digest entries of its space as well, while a digest challenge leaves bearer entries alone.
void ChallengeRecord::reject(const RawMessageView& response) {
  auto reject_digests = [&](bool proxy, const std::string& realm) {
    for (auto& e : digests_)
      if (e.challenge.proxy == proxy && *e.challenge.realm == realm) e.rejected = true;
  };
  for_each_challenge(response, [&](const AuthHeader& field, bool proxy) {
    if (auto bearer = parse_bearer_challenge(field, proxy)) {
      reject_digests(proxy, *bearer->realm);
      for (auto& e : bearers_)
        if (e.challenge.proxy == proxy && *e.challenge.realm == *bearer->realm) e.rejected = true;
    } else if (auto digest = parse_challenge(field, proxy)) {
      reject_digests(proxy, *digest->realm);
    }
  });
}

// Const on purpose: asking for fields changes no count, so a request that is never sent costs
// nothing. No fields come back when no open entry can be answered with these credentials.
AuthorizationFields ChallengeRecord::authorization_fields(const Credentials& credentials, const Method& method,
                                                          std::string_view request_uri,
                                                          std::string_view call_id) const {
  AuthorizationFields out;
  std::vector<std::pair<bool, std::string_view>> bearer_spaces;
  if (const auto& token = credentials.access_token()) {
    const auto print = fingerprint(token->text());
    for (const auto& e : bearers_) {
      if (e.rejected) continue;
      // Proxy credentials go only into requests with the Call-ID the proxy last challenged; the
      // others are reused across calls to the same To URI.
      if (e.challenge.proxy && *e.call_id != call_id) continue;
      // A token this space has already been shown is not sent again, while a renewed one has
      // another fingerprint and passes.
      if (e.token_presented && same_fingerprint(e.token_fingerprint, print)) continue;
      std::string value;
      value.reserve(7 + token->size());  // one allocation: no stray copy of the token
      value += "Bearer ";
      value += token->text();
      out.fields.push_back(
          {e.challenge.proxy ? HeaderName(KnownName::ProxyAuthorization) : HeaderName(KnownName::Authorization),
           std::move(value)});
      bearer_spaces.emplace_back(e.challenge.proxy, *e.challenge.realm);
    }
  }
  for (const auto& e : digests_) {
    if (e.rejected) continue;
    if (e.challenge.proxy && *e.call_id != call_id) continue;
    // One space gets one kind of credentials: a digest entry is skipped if a bearer value was just
    // built for the same flag and realm.
    bool bearer_wins = false;
    for (const auto& [p, r] : bearer_spaces)
      if (p == e.challenge.proxy && r == *e.challenge.realm) bearer_wins = true;
    if (bearer_wins) continue;
    // The count for this use, one above the stored one, so a stored 4 is sent as 5. It stops at
    // UINT32_MAX instead of wrapping to 0.
    uint32_t nc = e.nc == UINT32_MAX ? e.nc : e.nc + 1;
    auto value = build_authorization(e.challenge, credentials, method, request_uri, nc, *e.cnonce);
    if (!value) continue;
    out.fields.push_back(
        {e.challenge.proxy ? HeaderName(KnownName::ProxyAuthorization) : HeaderName(KnownName::Authorization),
         std::move(*value)});
    out.used.push_back({e.challenge.realm, e.challenge.nonce, e.challenge.proxy});
  }
  return out;
}

ChallengeRecord* ChallengeCache::find(std::string_view to_uri) {
  for (auto& r : records_)
    if (r.to_uri() == to_uri) return &r;
  return nullptr;
}

const ChallengeRecord* ChallengeCache::find(std::string_view to_uri) const {
  for (const auto& r : records_)
    if (r.to_uri() == to_uri) return &r;
  return nullptr;
}

// Does not look for an existing record, so call find first or the same URI is stored twice. When
// the cache is full, the record inserted first goes, however recently it was used.
ChallengeRecord& ChallengeCache::insert(std::string_view to_uri) {
  if (records_.size() >= kMaxRecords) records_.pop_front();
  return records_.emplace_back(std::string(to_uri));
}

void ChallengeCache::count_nonces(std::string_view to_uri, const std::vector<UsedNonce>& used) {
  ChallengeRecord* record = find(to_uri);
  if (!record) return;
  for (const auto& u : used) {
    for (auto& e : record->digests()) {
      // The nonce has to match too: if a newer challenge has replaced it since the fields were
      // built, the fresh count must not move.
      if (e.challenge.proxy == u.proxy && *e.challenge.realm == *u.realm && *e.challenge.nonce == *u.nonce) {
        if (e.nc != UINT32_MAX) ++e.nc;
        break;
      }
    }
  }
}

}  // namespace tovrek::core
