#include "tovrek-nat/ice/full/error_text.hpp"

#include <gtest/gtest.h>

namespace tovrek::nat {
namespace {

TEST(IceErrorText, TheFormIsTheVariantNameAndTheSentenceStays) {
  EXPECT_EQ(text_form(IceError::SameCredentials), "SameCredentials");
  EXPECT_EQ(text_form(IceError::NotAllocated), "NotAllocated");
  EXPECT_NE(to_string(IceError::NotAllocated), "NotAllocated");
}

}  // namespace
}  // namespace tovrek::nat
