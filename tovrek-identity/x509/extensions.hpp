#pragma once
// Decoders for the certificate extensions caller identity understands:
// basicConstraints, keyUsage and the TNAuthList of RFC 8226. A refusal carries
// no detail; the chain checks report it as an unreadable extension.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"

namespace tovrek::identity {

struct BasicConstraints {
  bool ca = false;
  std::optional<uint8_t> path_len_constraint;
  bool operator==(const BasicConstraints&) const = default;
};

enum class KeyUsageBit : uint8_t {
  DigitalSignature = 0,
  NonRepudiation = 1,
  KeyEncipherment = 2,
  DataEncipherment = 3,
  KeyAgreement = 4,
  KeyCertSign = 5,
  CrlSign = 6,
  EncipherOnly = 7,
  DecipherOnly = 8,
};

struct KeyUsage {
  std::array<bool, 9> flags{};
  bool has(KeyUsageBit bit) const { return flags[static_cast<size_t>(bit)]; }
  bool operator==(const KeyUsage&) const = default;
};

struct TnEntry {
  struct Spc {
    std::string code;
    bool operator==(const Spc&) const = default;
  };
  struct Range {
    std::string start;
    uint64_t count = 0;
    bool operator==(const Range&) const = default;
  };
  struct One {
    std::string number;
    bool operator==(const One&) const = default;
  };
  std::variant<Spc, Range, One> value;
  bool operator==(const TnEntry&) const = default;
};

// How a TNAuthList gives authority over a calling number: an entry names it,
// a range holds it, or a service provider code was accepted for it.
struct TnCoverage {
  enum class Kind : uint8_t { One, Range, Spc };
  Kind kind = Kind::One;
  std::string spc;  // the accepted code, for Spc only
  bool operator==(const TnCoverage&) const = default;
};

struct TnAuthList {
  std::vector<TnEntry> entries;  // never empty once read

  // Whether the list covers orig (a canonical number): first any entry naming
  // it exactly, then any range of the same length holding it (all-digit
  // numbers only), then, only when service provider codes are accepted, the
  // first code of the list, whatever it is.
  std::optional<TnCoverage> covers(std::string_view orig, bool accept_service_provider_codes) const;
  bool operator==(const TnAuthList&) const = default;
};

std::optional<BasicConstraints> parse_basic_constraints(ByteSpan extn_value);
std::optional<KeyUsage> parse_key_usage(ByteSpan extn_value);
std::optional<TnAuthList> parse_tn_auth_list(ByteSpan extn_value);
// The rules a read list must meet: not empty; codes of printable ASCII; one
// number of 1 to 15 digits, * or #; ranges of 1 to 15 digits with a count of
// at least 2 that stays below 10 to the power of the start's length.
bool check_tn_auth_list(const TnAuthList& list);

}  // namespace tovrek::identity
