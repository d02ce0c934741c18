#pragma once
// Test peers: spandsp (when the build found it) and the sox program.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"

#if defined(TOVREK_HAVE_SPANDSP)
#include <spandsp.h>
#define TOVREK_NEED_SPANDSP() (void)0
#else
#define TOVREK_NEED_SPANDSP() GTEST_SKIP() << "spandsp not found at configure time"
#endif

namespace tovrek::media::test {

// Runs sox over `input` with the given format arguments ("-t raw -r 8000
// ...") and returns what it wrote, or nothing when sox is absent or fails.
inline std::optional<std::vector<std::uint8_t>> run_sox(const std::vector<std::uint8_t>& input,
                                                       const std::string& in_format, const std::string& out_format) {
#if defined(TOVREK_SOX_PATH)
  tovrek::testing::ScratchDir dir("tovrek-media-sox");
  dir.write("in", input);
  std::vector<std::string> argv = {TOVREK_SOX_PATH, "-D"};
  for (auto& a : tovrek::testing::split_arguments(in_format)) argv.push_back(std::move(a));
  argv.push_back(dir.path("in"));
  for (auto& a : tovrek::testing::split_arguments(out_format)) argv.push_back(std::move(a));
  argv.push_back(dir.path("out"));
  if (!tovrek::testing::run(argv).ok()) return std::nullopt;
  return dir.read("out");
#else
  (void)input;
  (void)in_format;
  (void)out_format;
  return std::nullopt;
#endif
}

inline bool have_sox() {
#if defined(TOVREK_SOX_PATH)
  return true;
#else
  return false;
#endif
}

}  // namespace tovrek::media::test
