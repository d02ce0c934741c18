// DTMF INFO bodies from the network: reading never crashes, and a digit
// read is one of the sixteen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-ua/agent/dtmf_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (auto info : {tovrek::ua::read_dtmf_relay(body), tovrek::ua::read_dtmf(body)}) {
    if (info && std::string_view("0123456789*#ABCD").find(info->digit) == std::string_view::npos) std::abort();
  }
  return 0;
}
