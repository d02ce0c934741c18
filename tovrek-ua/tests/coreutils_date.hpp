#pragma once
// What `LC_ALL=C date -u -d @SECONDS` writes in the form a Date field takes.
#include <chrono>
#include <optional>
#include <string>

#include "testing/process.hpp"

namespace tovrek::ua::testing {

inline std::optional<std::string> coreutils_date(uint64_t seconds) {
  tovrek::testing::ChildProcess date(
      {"env", "LC_ALL=C", "date", "-u", "-d", "@" + std::to_string(seconds), "+%a, %d %b %Y %H:%M:%S GMT"});
  if (!date.started() || date.wait(tovrek::testing::Deadline::in(std::chrono::seconds(20))) != 0) return std::nullopt;
  std::string out = date.out();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tovrek::ua::testing
