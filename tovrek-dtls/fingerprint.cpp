#include "tovrek-dtls/fingerprint.hpp"

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::dtls {
namespace {

bool equals_folded(std::string_view text, std::string_view lower_token) {
  if (text.size() != lower_token.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_token[i]) return false;
  }
  return true;
}

crypto::DigestAlgorithm algorithm_of(HashFunction f) {
  switch (f) {
    case HashFunction::Sha1: return crypto::DigestAlgorithm::Sha1;
    case HashFunction::Sha256: return crypto::DigestAlgorithm::Sha256;
    case HashFunction::Sha384: return crypto::DigestAlgorithm::Sha384;
    case HashFunction::Sha512: return crypto::DigestAlgorithm::Sha512;
  }
  return crypto::DigestAlgorithm::Sha256;
}

constexpr std::string_view kSetupTokens[] = {"active", "passive", "actpass", "holdconn"};
constexpr HashFunction kHashes[] = {HashFunction::Sha1, HashFunction::Sha256, HashFunction::Sha384,
                                    HashFunction::Sha512};

}  // namespace

std::optional<SetupRole> parse_setup_role(std::string_view text) {
  for (size_t i = 0; i < std::size(kSetupTokens); ++i)
    if (equals_folded(text, kSetupTokens[i])) return static_cast<SetupRole>(i);
  return std::nullopt;
}

std::string to_string(const SetupRole& role) { return std::string(kSetupTokens[static_cast<size_t>(role) & 3]); }

std::string_view hash_function_name(HashFunction f) {
  switch (f) {
    case HashFunction::Sha1: return "sha-1";
    case HashFunction::Sha256: return "sha-256";
    case HashFunction::Sha384: return "sha-384";
    case HashFunction::Sha512: return "sha-512";
  }
  return "sha-256";
}

size_t hash_function_size(HashFunction f) { return crypto::digest_size(algorithm_of(f)); }

void Fingerprint::fmt(std::string& sink) const {
  sink += hash_function_name(hash);
  if (!digest.empty()) {
    sink += ' ';
    sink += hex_colon_upper(digest);
  }
}

std::string to_string(const Fingerprint& f) {
  std::string s;
  f.fmt(s);
  return s;
}

Bytes certificate_fingerprint(HashFunction f, ByteSpan certificate_der) {
  return crypto::digest(algorithm_of(f), certificate_der);
}

Fingerprint certificate_fingerprint_sha256(ByteSpan certificate_der) {
  return {certificate_fingerprint(HashFunction::Sha256, certificate_der), HashFunction::Sha256};
}

DtlsResult<Fingerprint> parse_fingerprint_attribute(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0) return tl::unexpected(DtlsError::Malformed);
  std::string_view name = value.substr(0, space);
  std::optional<HashFunction> hash;
  for (HashFunction h : kHashes)
    if (equals_folded(name, hash_function_name(h))) hash = h;
  if (!hash) return tl::unexpected(DtlsError::UnknownHash);
  std::string_view rest = value.substr(space + 1);
  Fingerprint f{{}, *hash};
  size_t pos = 0;
  while (true) {
    size_t colon = rest.find(':', pos);
    std::string_view piece = rest.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (piece.size() != 2) return tl::unexpected(DtlsError::Malformed);
    int hi = hex_digit_value(piece[0]), lo = hex_digit_value(piece[1]);
    if (hi < 0 || lo < 0) return tl::unexpected(DtlsError::Malformed);
    f.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (f.digest.size() != hash_function_size(*hash)) return tl::unexpected(DtlsError::BadLength);
  return f;
}

}  // namespace tovrek::dtls
