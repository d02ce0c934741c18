#pragma once
// The a=fingerprint and a=setup values that tie a DTLS handshake to the
// session description (RFC 8122, RFC 5763, RFC 4145).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

enum class SetupRole : uint8_t { Active = 0, Passive = 1, ActPass = 2, HoldConn = 3 };

// Exactly one of "active", "passive", "actpass", "holdconn", ASCII letters in
// any case; nothing trimmed.
std::optional<SetupRole> parse_setup_role(std::string_view text);
std::string to_string(const SetupRole& role);

// Ordered by strength: the peer-certificate check uses the highest present.
enum class HashFunction : uint8_t { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };

std::string_view hash_function_name(HashFunction f);
size_t hash_function_size(HashFunction f);

struct Fingerprint {
  Bytes digest;
  HashFunction hash = HashFunction::Sha256;

  // Appends the value text: name, a space, upper-case hex pairs joined by ":"
  // (the name alone for an empty digest).
  void fmt(std::string& sink) const;
  bool operator==(const Fingerprint&) const = default;
};

std::string to_string(const Fingerprint& f);

// The digest of the certificate's DER bytes as given.
Bytes certificate_fingerprint(HashFunction f, ByteSpan certificate_der);
Fingerprint certificate_fingerprint_sha256(ByteSpan certificate_der);

// "sha-256 AB:CD:..." with the name and digits in either case. Malformed for
// syntax, UnknownHash for another name, BadLength for the wrong digest length.
DtlsResult<Fingerprint> parse_fingerprint_attribute(std::string_view value);

}  // namespace tovrek::dtls
