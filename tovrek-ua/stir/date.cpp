/*
 * Converts between Unix seconds and the fixed Date form, both ways through a count of days since
 * the epoch. Reading cuts the text into tokens, holds the numeric ones to an exact digit count and
 * gives none at the first part that does not fit. Writing splits the seconds into days and time of
 * day and takes the names from the two tables below.
 */
#include "tovrek-ua/stir/date.hpp"

#include <fmt/format.h>

#include <array>

#include "tovrek-core/endpoint/pins.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::ua {
namespace {

// The index plus one is the month number. read_fixdate compares with case, so "JAN" does not read.
constexpr std::array<std::string_view, 12> kFixdateMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Day 0 of the Unix epoch was a Thursday.
constexpr std::array<std::string_view, 7> kFixdateWeekdays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

}  // namespace

// A sign, a blank or a wrong length gives none. Up to 19 digits fit the result; read_fixdate asks
// for 2 or 4.
std::optional<uint64_t> fixed_digits(std::string_view token, size_t length) {
  if (token.size() != length) return std::nullopt;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<uint64_t> read_fixdate(std::string_view value) {
  value = core::trim_blank(value);
  size_t comma = value.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(comma + 2);
  std::array<std::string_view, 5> tokens;
  for (size_t i = 0; i < tokens.size(); ++i) {
    size_t space = rest.find(' ');
    // A space has to follow the first four tokens and none the fifth. A missing or sixth token is
    // refused, and so is a doubled space, which counts as one more token.
    if ((space == std::string_view::npos) != (i + 1 == tokens.size())) return std::nullopt;
    tokens[i] = rest.substr(0, space);
    if (space != std::string_view::npos) rest.remove_prefix(space + 1);
  }
  if (tokens[4] != "GMT") return std::nullopt;
  std::optional<uint64_t> day = fixed_digits(tokens[0], 2);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  uint64_t month = 0;
  while (month < kFixdateMonths.size() && kFixdateMonths[month] != tokens[1]) ++month;
  if (month == kFixdateMonths.size()) return std::nullopt;
  std::optional<uint64_t> year = fixed_digits(tokens[2], 4);
  const std::string_view time = tokens[3];
  if (!year || time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  std::optional<uint64_t> hour = fixed_digits(time.substr(0, 2), 2);
  std::optional<uint64_t> minute = fixed_digits(time.substr(3, 2), 2);
  std::optional<uint64_t> second = fixed_digits(time.substr(6, 2), 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::optional<uint64_t> days = core::days_from_civil(*year, month + 1, *day);
  if (!days) return std::nullopt;
  // 23:59:60 on day 0 gives 86400, the same second as the midnight after it.
  return *days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string fixdate_value(uint64_t unix_seconds) {
  const uint64_t days = unix_seconds / 86400;
  const uint64_t of_day = unix_seconds % 86400;
  const core::CivilDate date = core::civil_from_days(days);
  // For 90061, days is 1 and of_day 3661, which gives "Fri, 02 Jan 1970 01:01:01 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kFixdateWeekdays[days % 7], date.day,
                     kFixdateMonths[date.month - 1], date.year, of_day / 3600, of_day / 60 % 60, of_day % 60);
}

}  // namespace tovrek::ua
