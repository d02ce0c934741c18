// Linked into every test program. Under CI=true a test that skips (its peer,
// data or namespace support is missing) fails instead: CI must check against
// every peer, and a skip there would pass silently. Elsewhere a skip stays a
// skip and prints its reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

class SkipFailsUnderCi : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { skipped_ = false; }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.skipped()) skipped_ = true;
  }
  // Runs before the result printer's own end of test, so the test is shown failed.
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (skipped_) ADD_FAILURE() << "CI=true: this test may not skip; install what it needs (scripts/install-deps)";
  }

 private:
  bool skipped_ = false;
};

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

const bool installed = [] {
  if (under_ci()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsUnderCi);
  return true;
}();

}  // namespace
