#pragma once
// A Reason header value (RFC 3326).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::core {
class RawMessage;
}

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

  // An empty text gives none.
  static Reason sip(uint16_t cause, std::string_view text = {});
  static Reason q850(uint16_t cause, std::string_view text = {});
  // One element of a Reason value; none when it is not one. A cause that
  // does not read as 0 to 65535 is left out, the Reason kept.
  static std::optional<Reason> parse(std::string_view value);
  // Every Reason of the message in order, the first of each protocol only.
  static std::vector<Reason> read_all(const core::RawMessage& message);
  // "SIP;cause=200;text=\"...\"": quote and backslash escaped, a tab as a
  // space, other control bytes dropped, so the text cannot end the field.
  static std::string write(const Reason& reason);
  // One value for the list, the first of each protocol only; none when
  // nothing is left.
  static std::optional<std::string> join(const std::vector<Reason>& reasons);
};

}  // namespace tovrek::ua
