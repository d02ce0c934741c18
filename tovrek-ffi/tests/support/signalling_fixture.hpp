/*
 * Gives each test a fresh stack on the shared test config and passes it bytes as if they came from
 * a socket. Datagrams, stream bytes and transport bindings go in through thin wrappers that return
 * the export's status, poll then runs the stack so its events land in seen, and take removes one
 * outgoing message. Time is whatever the test passes, 0 by default.
 */
#pragma once
// A stack fed and drained through the signalling exports alone, recording
// the "transport failed" events its polls raise and its log lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {

// failed is filled just for the transport-failed kind. Its detail pointer belongs to the event, so
// read the text from the detail string.
struct SeenEvent {
  uint32_t kind = 0;
  TovrekTransportFailedEvent failed{};
  std::string detail;
};

// SetUp registers the event recorder alone; lines stays empty until a test passes
// record_signalling_line and this object to tovrek_stack_log.
struct SeenSignalling {
  std::vector<SeenEvent> events;
  std::vector<std::string> lines;
};

inline void record_signalling_event(const TovrekEvent* event, void* user_data) {
  SeenEvent seen{event->kind, {}, {}};
  if (event->kind == TOVREK_EVENT_KIND_TRANSPORT_FAILED) {
    seen.failed = event->payload.transport_failed;
    // A null detail leaves the string empty.
    if (seen.failed.detail != nullptr) seen.detail.assign(seen.failed.detail, seen.failed.detail_len);
  }
  static_cast<SeenSignalling*>(user_data)->events.push_back(seen);
}

inline void record_signalling_line(const TovrekLogRecord* record, void* user_data) {
  static_cast<SeenSignalling*>(user_data)->lines.emplace_back(record->message, record->message_len);
}

// A SIP OPTIONS from 127.0.0.1:5070 to the stack's 127.0.0.1:5060.
inline std::string options_request(std::string_view branch = "z9hG4bK-opt-1", std::string_view extra = "") {
  std::string text =
      "OPTIONS sip:127.0.0.1:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=";
  // SIP matches a request to its transaction by branch, so pass a new one for a new request; the
  // same branch again reads as a retransmission.
  text += branch;
  text +=
      "\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:probe@127.0.0.1:5070>;tag=probe1\r\n"
      "To: <sip:127.0.0.1:5060>\r\n"
      "Call-ID: options-1@127.0.0.1\r\n"
      "CSeq: 1 OPTIONS\r\n";
  // Goes in as it stands between two header fields, so it must be whole lines, each ending in
  // CRLF.
  text += extra;
  text += "Content-Length: 0\r\n\r\n";
  return text;
}

class SignallingFixture : public ::testing::Test {
 protected:
  void SetUp() override { create(stack_test_config(record_signalling_event, &seen)); }
  void TearDown() override {
    if (stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(stack);
  }
  // Replaces the stack SetUp made. To keep recording, the given config must carry the event
  // callback and &seen itself.
  void create(TovrekStackConfig config) {
    if (stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(stack);
    // Cleared before creating, so if creation fails TearDown does not destroy the old handle
    // again.
    stack = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK) << last_error_text();
  }
  ::TovrekStatus feed_datagram(std::string_view bytes, std::string_view from = "127.0.0.1:5070", uint64_t now = 0) {
    return tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), from.data(), from.size(), nullptr, 0, now);
  }
  ::TovrekStatus feed_stream(uint32_t transport, std::string_view bytes, uint64_t now = 0) {
    return tovrek_stack_receive_stream(stack, transport, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       now);
  }
  ::TovrekStatus bind(uint32_t transport, uint32_t protocol, std::string_view local, std::string_view remote = {}) {
    // Binds at time 0. Without a remote, a null pointer and zero length are passed for it.
    return tovrek_stack_transport_bind(stack, transport, protocol, local.data(), local.size(), remote.data(),
                                       remote.size(), 0, nullptr);
  }
  void poll(uint64_t now = 0) {
    TovrekPollResult result{};
    result.size = sizeof result;
    ASSERT_EQ(tovrek_stack_poll(stack, now, &result), TOVREK_STATUS_OK) << last_error_text();
  }
  // seen.events holds other kinds too, so they are filtered out here.
  std::vector<SeenEvent> failures() const {
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : seen.events) {
      if (e.kind == TOVREK_EVENT_KIND_TRANSPORT_FAILED) out.push_back(e);
    }
    return out;
  }

  // One message taken with room for all of it; empty when none waits.
  using Taken = HandedOut;
  Taken take() {
    ::TovrekStatus status = TOVREK_STATUS_OK;
    // Shares hand_out's 64 KiB buffer, and checks the status so an empty result is not mistaken
    // for a failed call.
    Taken taken = hand_out(tovrek_stack_poll_transmit, stack, status);
    EXPECT_EQ(status, TOVREK_STATUS_OK) << last_error_text();
    return taken;
  }

  SeenSignalling seen;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
};

}  // namespace tovrek::ffi::testing
