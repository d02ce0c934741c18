#pragma once
// The Date a PASSporT is judged against and the Date a signed INVITE
// carries, both in the fixed form "Thu, 01 Jan 1970 00:00:00 GMT".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::ua {

// A token of exactly `length` decimal digits.
std::optional<uint64_t> fixed_digits(std::string_view token, size_t length);

// The Unix seconds of a Date value. Whatever stands before the first ", " is
// not looked at (the weekday is not checked); after it exactly five tokens
// separated by single spaces. A leap second (60) reads.
std::optional<uint64_t> read_fixdate(std::string_view value);

// The Date value of a Unix time.
std::string fixdate_value(uint64_t unix_seconds);

}  // namespace tovrek::ua
