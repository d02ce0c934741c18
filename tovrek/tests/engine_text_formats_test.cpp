// The formats a real-time text stream keeps of the ones a description lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tovrek/session/text_formats.hpp"

namespace tovrek::engine {
namespace {

using Formats = std::vector<std::string>;

// 98 is the T.140 payload type. Entries are compared as numbers but returned as written, so "+98"
// and "098" both count as 98, and repeats stay. An entry that is not a number from 0 to 255 is
// dropped: 354 must not wrap to 98, which is 354 - 256.
TEST(TextStreamFormats, KeepsT140AndUsableRedInTheirOrderAsWritten) {
  struct Case {
    const char* name;
    Formats formats;
    std::optional<uint8_t> red;
    Formats kept;
  } cases[] = {
      {"red usable", {"98", "100"}, 100, {"98", "100"}},
      {"red unusable", {"98", "100"}, std::nullopt, {"98"}},
      {"red first", {"100", "0", "98"}, 100, {"100", "98"}},
      {"sign and leading zero", {"+98", "098", "98"}, std::nullopt, {"+98", "098", "98"}},
      {"unreadable entries", {"256", "-1", "", "+", "9 8", "98a", "354"}, 100, {}},
      {"t140 twice", {"98", "99", "98"}, std::nullopt, {"98", "98"}},
      {"red above 127 still counts", {"98", "+255", "255"}, 255, {"98", "+255", "255"}},
  };
  for (const Case& c : cases) EXPECT_EQ(session::text_stream_formats(c.formats, 98, c.red), c.kept) << c.name;
}

}  // namespace
}  // namespace tovrek::engine
