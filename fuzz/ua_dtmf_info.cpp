// DTMF INFO bodies from the network: reading never crashes, and a digit
// read is one of the sixteen with a duration of at most 10 s.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-ua/agent/dtmf_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"application/dtmf-relay", "application/dtmf"}) {
    auto info = tovrek::ua::on_dtmf_info(type, body);
    if (!info) continue;
    if (std::string_view("0123456789*#ABCD").find(info->digit) == std::string_view::npos) std::abort();
    if (info->held_ms && *info->held_ms > tovrek::ua::kLongestToneMs) std::abort();
  }
  return 0;
}
