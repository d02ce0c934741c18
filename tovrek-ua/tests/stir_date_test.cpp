// The Date a PASSporT is judged against and the one a signed INVITE carries,
// the second checked against coreutils date; and the numbers URIs name.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "coreutils_date.hpp"
#include "tovrek-ua/stir/claims.hpp"
#include "tovrek-ua/stir/date.hpp"

namespace tovrek::ua {
namespace {

using testing::coreutils_date;

// Checks three conversions behind signed calls: reading a Date header into Unix seconds, writing
// seconds as a Date, and taking a telephone number out of a URI. The reader and the URI cases are
// tables run as parameterized tests, where an empty optional means the input must be refused. The
// writer is compared with coreutils date, and its output is fed back to the reader.
struct DateCase {
  std::string_view name;
  std::string_view value;
  std::optional<uint64_t> unix_seconds;
};
// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// raw bytes.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class ReadFixdate : public ::testing::TestWithParam<DateCase> {};

TEST_P(ReadFixdate, ReadsOnlyTheFixedForm) { EXPECT_EQ(read_fixdate(GetParam().value), GetParam().unix_seconds); }

// Blanks around the value are trimmed, but a double space inside it is refused. The weekday may be
// wrong: 14 November 2023 was a Tuesday. Second 60 is accepted and counts as the next second, so
// 23:59:60 on 31 December 2016 gives 1483228800, which is midnight of 1 January 2017.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadFixdate,
    ::testing::Values(DateCase{"Epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
                      DateCase{"Rfc7231Example", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                      DateCase{"TrimmedAndWeekdayNotChecked", "  Mon, 14 Nov 2023 22:13:20 GMT\t", 1700000000},
                      DateCase{"LeapSecond", "Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
                      DateCase{"LeapDay", "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
                      DateCase{"LowerCaseZone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
                      DateCase{"OneDigitDay", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"Second61", "Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
                      DateCase{"SixthToken", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
                      DateCase{"DoubleSpace", "Sun, 06 Nov  1994 08:49:37 GMT", std::nullopt},
                      DateCase{"NoComma", "Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"LowerCaseMonth", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"DayZero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"Hour24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
                      DateCase{"TwoDigitYear", "Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
                      DateCase{"Before1970", "Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixdateValue, AgreesWithCoreutilsDateAndReadsBack) {
  // The values sit on calendar edges: the epoch, the last second of 29 February 1972, the start of
  // 29 February 2000, the end of 2099, and the last second of 9999, after which four digits no
  // longer hold the year.
  for (uint64_t seconds : {uint64_t{0}, uint64_t{68255999}, uint64_t{951782400}, uint64_t{1700000000},
                           uint64_t{4102444799}, uint64_t{253402300799}}) {
    const std::string ours = fixdate_value(seconds);
    std::optional<std::string> theirs = coreutils_date(seconds);
    ASSERT_TRUE(theirs) << "date could not be run";
    EXPECT_EQ(ours, *theirs) << seconds;
    EXPECT_EQ(read_fixdate(ours), seconds);
  }
  EXPECT_EQ(fixdate_value(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// An empty tn marks a URI that names no telephone number.
struct TnCase {
  std::string_view uri;
  std::optional<std::string_view> tn;
};
void PrintTo(const TnCase& c, std::ostream* os) { *os << c.uri; }

class TnOfUri : public ::testing::TestWithParam<TnCase> {};

TEST_P(TnOfUri, NamesTheCanonicalNumber) {
  std::optional<identity::CanonicalTn> tn = tn_of_uri(GetParam().uri);
  // Stops on a mismatch, so the expected value below is read only when it exists.
  ASSERT_EQ(tn.has_value(), GetParam().tn.has_value());
  if (tn) {
    EXPECT_EQ(tn->text(), *GetParam().tn);
  }
}

// Separators and the leading plus are dropped, and parameters inside the user part are cut off.
// Star and hash count as dialable characters. Sixteen digits are one too many for an E.164 number,
// and digits in a mailto URI do not count.
INSTANTIATE_TEST_SUITE_P(Uris, TnOfUri,
                         ::testing::Values(TnCase{"tel:+1-555-123-4567", "15551234567"},
                                           TnCase{"tel:5551234;phone-context=example.com", "5551234"},
                                           TnCase{"sip:+15551234567;verstat=TN-Validation-Passed@example.com",
                                                  "15551234567"},
                                           TnCase{"sips:*67#@example.com", "*67#"},
                                           TnCase{"sip:alice@example.com", std::nullopt},
                                           TnCase{"sip:example.com", std::nullopt},
                                           TnCase{"sip:1234567890123456@example.com", std::nullopt},
                                           TnCase{"mailto:15551234567@example.com", std::nullopt}));

}  // namespace
}  // namespace tovrek::ua
