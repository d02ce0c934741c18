#pragma once
// Test peers: spandsp (when the build found it) and the sox program.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(TOVREK_HAVE_SPANDSP)
#include <spandsp.h>
#define TOVREK_NEED_SPANDSP() (void)0
#else
#define TOVREK_NEED_SPANDSP() GTEST_SKIP() << "spandsp not found at configure time"
#endif

namespace tovrek::media::test {

// Runs sox over `input` with the given format arguments and returns what it
// wrote, or nothing when sox is absent or fails.
inline std::optional<std::vector<std::uint8_t>> run_sox(const std::vector<std::uint8_t>& input,
                                                       const std::string& in_format, const std::string& out_format) {
#if defined(TOVREK_SOX_PATH)
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "tovrek-media-sox-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(&input));
  const auto in_path = dir / (stem + ".in");
  const auto out_path = dir / (stem + ".out");
  {
    std::ofstream f(in_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = std::string(TOVREK_SOX_PATH) + " -D " + in_format + " '" + in_path.string() + "' " +
                          out_format + " '" + out_path.string() + "' 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::optional<std::vector<std::uint8_t>> out;
  if (rc == 0) {
    std::ifstream f(out_path, std::ios::binary);
    out.emplace((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  return out;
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
