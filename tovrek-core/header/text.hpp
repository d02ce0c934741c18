#pragma once
// The text functions every header reader shares: lists split at commas,
// parameters at semicolons (both outside quoted strings and angle brackets),
// unfolding, unquoting, percent escapes and decimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/header_error.hpp"

namespace tovrek::core {

// A text that is a view into its source unless reading it had to rewrite it.
class CowText {
 public:
  CowText() = default;
  explicit CowText(std::string_view view) : value_(view) {}
  explicit CowText(std::string owned) : value_(std::move(owned)) {}
  std::string_view view() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::get<std::string_view>(value_);
  }
  bool is_owned() const { return std::holds_alternative<std::string>(value_); }
  bool operator==(std::string_view b) const { return view() == b; }

 private:
  std::variant<std::string_view, std::string> value_;
};

// Trimmed of space, tab, CR and LF.
std::string_view trim_blank(std::string_view text);

// A delta-seconds or count: the number when it fits in 32 bits, whether it
// fits, and how many digits were read.
struct Decimal {
  uint32_t value = 0;
  bool fits = true;
  uint32_t digits = 0;
  bool operator==(const Decimal&) const = default;
};

Result<Decimal, HeaderError> parse_delta_seconds(std::string_view text);

struct ParamsSplit {
  std::string_view main;    // trimmed
  std::string_view params;  // after the first ";", empty without one
};
ParamsSplit split_params(std::string_view value);

struct Param {
  std::string_view name;
  std::optional<std::string_view> value;  // raw, trimmed; absent without "="
};

// The parameters of a parameter text, one by one; empty ones are skipped.
class Params {
 public:
  explicit Params(std::string_view text) : rest_(text) {}
  std::optional<Param> next();

  // None when absent, empty when present without a value, else unquoted.
  static std::optional<CowText> find(std::string_view text, std::string_view name);
  static bool has(std::string_view text, std::string_view name);

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The comma-separated elements of one value, trimmed; empty ones included.
class ListSplitter {
 public:
  explicit ListSplitter(std::string_view value) : rest_(value) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
inline ListSplitter split_list(std::string_view value) { return ListSplitter(value); }

// Position of the first `sep` outside quoted strings and angle brackets, or npos.
size_t find_outside_quotes(std::string_view text, char sep, size_t from = 0);

CowText unfold(std::string_view text);
CowText unquote(std::string_view text);
CowText percent_decode(std::string_view text);
// Every leading and trailing "[" and "]" removed.
std::string_view strip_brackets(std::string_view text);

}  // namespace tovrek::core
