#pragma once
// A Reason header value (RFC 3326).
#include <cstdint>
#include <optional>
#include <string>

namespace tovrek::ua {

struct ReasonProtocol {
  enum class Kind : uint8_t { Sip, Q850, Other };
  Kind kind = Kind::Sip;
  std::string other;  // Other only
  bool operator==(const ReasonProtocol&) const = default;
};

struct Reason {
  ReasonProtocol protocol;
  std::optional<uint16_t> cause;
  std::optional<std::string> text;
  bool operator==(const Reason&) const = default;
};

}  // namespace tovrek::ua
