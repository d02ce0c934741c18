#pragma once
// What the tables of config fields read from a stack: every message it
// hands out with where it went, a second UDP transport to send on, and the
// check of a row's texts against what was seen.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {

// Everything waiting to go out, in order.
inline std::vector<HandedOut> hand_out_all(TovrekHandle stack) {
  std::vector<HandedOut> out;
  for (;;) {
    ::TovrekStatus status = TOVREK_STATUS_OK;
    HandedOut h = hand_out(tovrek_stack_poll_transmit, stack, status);
    if (status != TOVREK_STATUS_OK || h.bytes.empty()) return out;
    out.push_back(std::move(h));
  }
}

// The first message that starts with `start`, after a line saying where it
// went ("to host:port on transport"); a sentence saying none did otherwise.
inline std::string first_routed(const std::vector<HandedOut>& all, std::string_view start) {
  for (const HandedOut& h : all)
    if (h.bytes.rfind(start, 0) == 0) return "to " + h.destination + " on " + std::to_string(h.transport) + "\n" + h.bytes;
  return "no " + std::string(start) + "went out";
}

// Transport 3, UDP on 127.0.0.1:5062.
inline void bind_third_transport(TovrekHandle stack) {
  EXPECT_EQ(tovrek_stack_transport_bind(stack, 3, TOVREK_TRANSPORT_UDP, "127.0.0.1:5062", 14, nullptr, 0, 0, nullptr),
            TOVREK_STATUS_OK)
      << last_error_text();
}

inline void expect_seen(const std::string& seen, const std::vector<std::string>& present,
                        const std::vector<std::string>& absent) {
  for (const std::string& s : present) EXPECT_NE(seen.find(s), std::string::npos) << s << "\n" << seen;
  for (const std::string& s : absent) EXPECT_EQ(seen.find(s), std::string::npos) << s << "\n" << seen;
}

}  // namespace tovrek::ffi::testing
