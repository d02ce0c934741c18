#include "tovrek-ua/oversize/crypto_lines.hpp"

#include <vector>

namespace tovrek::ua {
namespace {

constexpr std::string_view kCryptoLine = "a=crypto:";
// Spaces on both sides, so a longer suite name or a line ending at the
// name does not count.
constexpr std::string_view kPreferredSuite = " AES_CM_128_HMAC_SHA1_80 ";

// Lines with their line feed; the session section, then one per "m=".
std::vector<std::vector<std::string_view>> sdp_sections(std::string_view sdp) {
  std::vector<std::vector<std::string_view>> sections(1);
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(0, end);
    sdp.remove_prefix(end);
    if (line.starts_with("m=")) sections.emplace_back();
    sections.back().push_back(line);
  }
  return sections;
}

}  // namespace

std::optional<std::string> keep_preferred_crypto(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  bool dropped = false;
  for (const auto& section : sdp_sections(sdp)) {
    size_t crypto = 0;
    const std::string_view* kept = nullptr;
    for (const std::string_view& line : section) {
      if (!line.starts_with(kCryptoLine)) continue;
      ++crypto;
      if (!kept && line.find(kPreferredSuite) != std::string_view::npos) kept = &line;
    }
    const bool trim = crypto >= 2 && kept;
    for (const std::string_view& line : section) {
      if (trim && line.starts_with(kCryptoLine) && &line != kept) {
        dropped = true;
        continue;
      }
      out.append(line);
    }
  }
  if (!dropped) return std::nullopt;
  return out;
}

}  // namespace tovrek::ua
