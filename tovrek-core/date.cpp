#include "tovrek-core/date.hpp"

#include <array>
#include <optional>

#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
std::optional<uint8_t> find_name(const std::array<std::string_view, N>& names, std::string_view word) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == word) return static_cast<uint8_t>(i);
  return std::nullopt;
}

// Exactly `digits` decimal digits.
std::optional<unsigned> number(std::string_view s, size_t digits) {
  if (s.size() != digits) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::string to_string(DateError error) {
  switch (error) {
    case DateError::TooShort: return "Date is too short";
    case DateError::TrailingText: return "Date has trailing text";
    case DateError::NotGmt: return "Date is GMT or nothing";
    case DateError::NoComma: return "Date has no comma after the day";
    case DateError::UnknownWeekday: return "Date has an unknown weekday";
    case DateError::UnknownMonth: return "Date has an unknown month";
    case DateError::NoTime: return "Date has no time";
    case DateError::MalformedNumber: return "Date has a malformed number";
    case DateError::OutOfRange: return "Date is out of range";
  }
  return {};
}

Result<DateValue, DateError> parse_date(std::string_view value) {
  std::array<std::string_view, 6> w;
  size_t count = 0;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && scan::is_value_blank(value[i])) ++i;
    if (i == value.size()) break;
    size_t start = i;
    while (i < value.size() && !scan::is_value_blank(value[i])) ++i;
    if (count == w.size()) return make_unexpected(DateError::TrailingText);
    w[count++] = value.substr(start, i - start);
  }
  if (count < 6) return make_unexpected(DateError::TooShort);
  if (w[5] != "GMT") return make_unexpected(DateError::NotGmt);
  if (!w[0].ends_with(',')) return make_unexpected(DateError::NoComma);
  auto weekday = find_name(kWeekdays, w[0].substr(0, w[0].size() - 1));
  if (!weekday) return make_unexpected(DateError::UnknownWeekday);
  auto month = find_name(kMonths, w[2]);
  if (!month) return make_unexpected(DateError::UnknownMonth);
  std::string_view time = w[4];
  size_t c1 = time.find(':');
  size_t c2 = c1 == std::string_view::npos ? c1 : time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return make_unexpected(DateError::NoTime);

  auto two = [](std::string_view s, unsigned lo, unsigned hi) -> Result<uint8_t, DateError> {
    auto v = number(s, 2);
    if (!v) return make_unexpected(DateError::MalformedNumber);
    if (*v < lo || *v > hi) return make_unexpected(DateError::OutOfRange);
    return static_cast<uint8_t>(*v);
  };
  DateValue d;
  d.weekday = *weekday;
  d.month = static_cast<uint8_t>(*month + 1);
  auto day = two(w[1], 1, 31);
  if (!day) return make_unexpected(day.error());
  d.day = *day;
  auto year = number(w[3], 4);
  if (!year) return make_unexpected(DateError::MalformedNumber);
  d.year = static_cast<uint16_t>(*year);
  auto hour = two(time.substr(0, c1), 0, 23);
  if (!hour) return make_unexpected(hour.error());
  auto minute = two(time.substr(c1 + 1, c2 - c1 - 1), 0, 59);
  if (!minute) return make_unexpected(minute.error());
  auto second = two(time.substr(c2 + 1), 0, 60);
  if (!second) return make_unexpected(second.error());
  d.hour = *hour;
  d.minute = *minute;
  d.second = *second;
  return d;
}

}  // namespace tovrek::core
