#include "tovrek-base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrek {
namespace {

enum class LowError { Empty, NotDigit };
struct HighError {
  LowError cause;
};

Result<int, LowError> digit(std::string_view s, size_t i) {
  if (i >= s.size()) return make_unexpected(LowError::Empty);
  if (s[i] < '0' || s[i] > '9') return make_unexpected(LowError::NotDigit);
  return s[i] - '0';
}

Result<void, LowError> all_digits(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) TOVREK_TRY(digit(s, i));
  return {};
}

// Two digits as a number; the lower error is wrapped on the way up.
Result<int, HighError> two_digits(std::string_view s) {
  auto wrap = [](LowError e) { return HighError{e}; };
  TOVREK_TRY_MAP(all_digits(s), wrap);
  TOVREK_TRY_ASSIGN_MAP(tens, digit(s, 0), wrap);
  TOVREK_TRY_ASSIGN_MAP(ones, digit(s, 1), wrap);
  return tens * 10 + ones;
}

TEST(Result, TryMacrosPassValuesOnAndReturnTheFirstError) {
  struct Case {
    std::string text;
    std::optional<int> value;
    LowError cause;
  } cases[] = {
      {"42", 42, {}},
      {"4x", std::nullopt, LowError::NotDigit},  // caught by the plain propagation
      {"4", std::nullopt, LowError::Empty},      // caught by the second assignment
  };
  for (const auto& c : cases) {
    auto r = two_digits(c.text);
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (c.value)
      EXPECT_EQ(*r, *c.value);
    else
      EXPECT_EQ(r.error().cause, c.cause) << c.text;
  }
}

}  // namespace
}  // namespace tovrek
