#pragma once
// The RFC 1123 date of a Date header field, read strictly: one fixed form,
// English names compared case-sensitively, two-digit fields, GMT only.
#include <cstdint>
#include <string>
#include <string_view>

#include "tovrek-base/result.hpp"

namespace tovrek::core {

struct DateValue {
  uint16_t year = 0;    // four digits as written
  uint8_t weekday = 0;  // 0 to 6 for Mon to Sun
  uint8_t day = 0;      // 1 to 31, not checked against the month
  uint8_t month = 0;    // 1 to 12
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;   // 0 to 60, a leap second included
  bool operator==(const DateValue&) const = default;
};

enum class DateError : uint8_t {
  TooShort,
  TrailingText,
  NotGmt,
  NoComma,
  UnknownWeekday,
  UnknownMonth,
  NoTime,
  MalformedNumber,
  OutOfRange,
};

std::string to_string(DateError error);

Result<DateValue, DateError> parse_date(std::string_view value);

}  // namespace tovrek::core
