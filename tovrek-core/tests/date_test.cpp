#include <gtest/gtest.h>

#include "tovrek-core/date.hpp"

namespace tovrek::core {
namespace {

std::string date_error_of(std::string_view v) {
  auto d = parse_date(v);
  EXPECT_FALSE(d) << v;
  return d ? "parsed" : to_string(d.error());
}

TEST(Date, ReadsTheRfc1123Form) {
  auto d = parse_date("Sat, 13 Nov 2010 23:29:00 GMT");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DateValue{2010, 5, 13, 11, 23, 29, 0}));
  auto spaced = parse_date(" \tMon,  01   Jan\t0000 00:00:60 GMT \r\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (DateValue{0, 0, 1, 1, 0, 0, 60}));
  // The weekday is not tied to the date, nor the day to the month.
  EXPECT_TRUE(parse_date("Sun, 31 Feb 9999 12:00:00 GMT"));
}

TEST(Date, EveryRefusalNamesItsRule) {
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 GMT"), "Date is too short");
  EXPECT_EQ(date_error_of(""), "Date is too short");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:29:00 GMT x"), "Date has trailing text");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:29:00 UTC"), "Date is GMT or nothing");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:29:00 +0000"), "Date is GMT or nothing");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:29:00 gmt"), "Date is GMT or nothing");
  EXPECT_EQ(date_error_of("Sat 13 Nov 2010 23:29:00 GMT"), "Date has no comma after the day");
  EXPECT_EQ(date_error_of("sat, 13 Nov 2010 23:29:00 GMT"), "Date has an unknown weekday");
  EXPECT_EQ(date_error_of("Sat, 13 nov 2010 23:29:00 GMT"), "Date has an unknown month");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:29 GMT"), "Date has no time");
  EXPECT_EQ(date_error_of("Sat, 3 Nov 2010 23:29:00 GMT"), "Date has a malformed number");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 10 23:29:00 GMT"), "Date has a malformed number");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 3:29:00 GMT"), "Date has a malformed number");
  EXPECT_EQ(date_error_of("Sat, 1x Nov 2010 23:29:00 GMT"), "Date has a malformed number");
  EXPECT_EQ(date_error_of("Sat, 32 Nov 2010 23:29:00 GMT"), "Date is out of range");
  EXPECT_EQ(date_error_of("Sat, 00 Nov 2010 23:29:00 GMT"), "Date is out of range");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 24:29:00 GMT"), "Date is out of range");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:60:00 GMT"), "Date is out of range");
  EXPECT_EQ(date_error_of("Sat, 13 Nov 2010 23:29:61 GMT"), "Date is out of range");
  // The day is read before the year.
  EXPECT_EQ(date_error_of("Sat, 32 Nov 20 23:29:00 GMT"), "Date is out of range");
}

}  // namespace
}  // namespace tovrek::core
