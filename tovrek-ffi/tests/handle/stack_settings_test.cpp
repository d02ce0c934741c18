// What a running stack reports it uses, and the INVITE rate it is given.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::StackEvents;
using testing::StackFixture;

// For stacks whose events do not matter to the test; the config is still given a callback.
void ignore_stack_event(const TovrekEvent*, void*) {}

// A failed create is reported but does not stop the test, and the handle then stays as the call
// left it. The caller destroys the stack.
TovrekHandle make_stack(const TovrekStackConfig& config) {
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_stack_create(&config, &handle), TOVREK_STATUS_OK) << testing::last_error_text();
  return handle;
}

TEST_F(StackFixture, SettingsOfTheOldestSizeAndOfALargerOne) {
  // Declared at 112 bytes: 112 filled, the rest of the memory untouched.
  std::array<uint8_t, 200> memory;
  // A pattern that is neither zero nor a likely setting, so any byte written beyond the declared
  // size shows up.
  memory.fill(0xAB);
  size_t size = 112;
  // The declared size is the first field, so it is written straight to the start of the raw
  // memory.
  std::memcpy(memory.data(), &size, sizeof size);
  auto* settings = reinterpret_cast<TovrekStackSettings*>(memory.data());
  ASSERT_EQ(tovrek_stack_settings(handle, settings), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(settings->size, 112u);
  EXPECT_EQ(settings->transport, TOVREK_TRANSPORT_UDP);
  // UDP does not deliver reliably, so the stack repeats its messages itself; the TCP stack further
  // down reports 0.
  EXPECT_EQ(settings->retransmits, 1u);
  // T1, T2 and T4 have the default values of the SIP standard.
  EXPECT_EQ(settings->timer_t1_ms, 500u);
  EXPECT_EQ(settings->timer_t2_ms, 4000u);
  EXPECT_EQ(settings->timer_t4_ms, 5000u);
  EXPECT_EQ(settings->codec_count, 4u);
  EXPECT_EQ(settings->frame_ms, 20u);
  EXPECT_EQ(settings->offer_dtmf, TOVREK_TOGGLE_ON);
  EXPECT_EQ(settings->offer_rtcp_mux, TOVREK_TOGGLE_OFF);
  EXPECT_EQ(settings->silence_suppression, TOVREK_TOGGLE_OFF);
  EXPECT_EQ(settings->media_stall_ms, 10000u);
  EXPECT_EQ(settings->g729_annex_b, TOVREK_TOGGLE_ON);
  EXPECT_EQ(settings->referrals, TOVREK_TOGGLE_OFF);
  EXPECT_EQ(settings->registrar_keepalive_ms, 25000u);
  EXPECT_EQ(settings->max_dialogs, 128u);
  EXPECT_EQ(settings->max_server_transactions, 256u);
  EXPECT_EQ(settings->diagnostic_decisions, 64u);
  EXPECT_EQ(settings->diagnostic_records, 32u);
  // No port range was configured, and 0 reports that.
  EXPECT_EQ(settings->rtp_port_max, 0u);
  for (size_t i = 112; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xAB) << i;

  // Declared at 200 bytes: 136 filled, the tail zeroed.
  size = 200;
  // The first call left 112 in the size field, so the larger size has to be declared again.
  std::memcpy(memory.data(), &size, sizeof size);
  ASSERT_EQ(tovrek_stack_settings(handle, settings), TOVREK_STATUS_OK) << last_error_text();
  // The size comes back as the number of bytes filled, not as the 200 that were declared. A caller
  // can tell from it which fields the stack knows.
  EXPECT_EQ(settings->size, 136u);
  EXPECT_EQ(settings->srtp_suite_count, 2u);
  EXPECT_EQ(settings->pseudonym_salted, TOVREK_TOGGLE_OFF);
  EXPECT_EQ(settings->diagnostic_trace, TOVREK_TOGGLE_OFF);
  EXPECT_EQ(settings->system_echo_cancellation, TOVREK_TOGGLE_ON);
  // These bytes still held 0xAB after the first call, so zeros here prove that the tail was
  // cleared and not just skipped.
  for (size_t i = 136; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0) << i;

  // The trace is read as it is now, not as it was configured.
  ASSERT_EQ(tovrek_stack_diagnostic_trace(handle, 1), TOVREK_STATUS_OK);
  // The size field still says 136 from the call before, and that is enough for the trace field.
  ASSERT_EQ(tovrek_stack_settings(handle, settings), TOVREK_STATUS_OK);
  EXPECT_EQ(settings->diagnostic_trace, TOVREK_TOGGLE_ON);
}

TEST_F(StackFixture, SettingsStructsThatCannotBeFilled) {
  EXPECT_EQ(tovrek_stack_settings(handle, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_stack_settings is null");
  TovrekStackSettings settings{};
  // Eight bytes below the smallest accepted size. The refusal must leave the struct as it was,
  // which the zero transport below confirms.
  settings.size = 104;
  EXPECT_EQ(tovrek_stack_settings(handle, &settings), TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_stack_settings says it is 104 bytes and this build needs at least 112");
  EXPECT_EQ(settings.transport, 0u);
  // The struct is judged before the handle.
  settings.size = 70000;
  // Both arguments are bad here, so the status shows which one was judged first.
  EXPECT_EQ(tovrek_stack_settings(TOVREK_HANDLE_NONE, &settings), TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_stack_settings says it is 70000 bytes, which is not a size any version of it has");
}

TEST(StackSettings, AConfiguredStackReportsWhatItWasGiven) {
  StackEvents events;
  TovrekStackConfig config = testing::stack_test_config(ignore_stack_event, &events);
  // Seven names with a space after each comma, while the suite list below has none; both forms are
  // accepted.
  const std::string codecs = "PCMU, PCMA, G722, G729, opus, L16/8000, L16/16000";
  const std::string suites = "AES_CM_128_HMAC_SHA1_32,AEAD_AES_128_GCM,F8_128_HMAC_SHA1_80";
  const std::array<uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  config.transport = TOVREK_TRANSPORT_TCP;
  config.codecs = codecs.data();
  config.codecs_len = codecs.size();
  config.srtp_suites = suites.data();
  config.srtp_suites_len = suites.size();
  config.pseudonym_salt = salt.data();
  config.pseudonym_salt_len = salt.size();
  config.rtp_port_min = 20000;
  config.rtp_port_max = 20099;
  config.path_mtu = 1400;
  // A feature switched off is reported as an interval of 0, for this watchdog and for the
  // registrar keep-alive alike.
  config.media_stall_watchdog = TOVREK_TOGGLE_OFF;
  config.registrar_keepalive = TOVREK_TOGGLE_OFF;
  config.offer_rtcp_mux = TOVREK_TOGGLE_ON;
  config.system_echo_cancellation = TOVREK_TOGGLE_OFF;
  TovrekHandle stack = make_stack(config);

  TovrekStackSettings settings{};
  settings.size = sizeof settings;
  ASSERT_EQ(tovrek_stack_settings(stack, &settings), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(settings.transport, TOVREK_TRANSPORT_TCP);
  // TCP delivers reliably, so there is nothing for the stack to repeat.
  EXPECT_EQ(settings.retransmits, 0u);
  EXPECT_EQ(settings.codec_count, 7u);
  EXPECT_EQ(settings.offer_rtcp_mux, TOVREK_TOGGLE_ON);
  EXPECT_EQ(settings.media_stall_ms, 0u);
  EXPECT_EQ(settings.registrar_keepalive_ms, 0u);
  EXPECT_EQ(settings.rtp_port_min, 20000u);
  EXPECT_EQ(settings.rtp_port_max, 20099u);
  EXPECT_EQ(settings.path_mtu, 1400u);
  EXPECT_EQ(settings.srtp_suite_count, 3u);
  EXPECT_EQ(settings.pseudonym_salted, TOVREK_TOGGLE_ON);
  EXPECT_EQ(settings.system_echo_cancellation, TOVREK_TOGGLE_OFF);

  // The codec numbers are the ABI's, not the internal order's.
  std::vector<uint32_t> order(9, 0xEE);
  size_t count = 0;
  ASSERT_EQ(tovrek_stack_codec_order(stack, order.data(), order.size(), &count), TOVREK_STATUS_OK);
  EXPECT_EQ(count, 7u);
  // The list follows the configured order: G729 is named fourth and has number 5, opus is fifth
  // and has number 4.
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 5, 4, 6, 7, 0xEE, 0xEE}));
  std::vector<uint32_t> suite_order(3, 0);
  // The array fits exactly, and the count may be left out by passing null.
  ASSERT_EQ(tovrek_stack_srtp_suite_order(stack, suite_order.data(), suite_order.size(), nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(suite_order, (std::vector<uint32_t>{TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32,
                                                TOVREK_SRTP_SUITE_AEAD_AES_128_GCM,
                                                TOVREK_SRTP_SUITE_F8_128_HMAC_SHA1_80}));
  EXPECT_EQ(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

TEST(StackSettings, TheDatagramCeilingWithoutAStreamIsReportedAsConfigured) {
  StackEvents events;
  // 0 must come back as 0 and not as some default put in its place. 65507 is the largest UDP
  // payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  for (uint32_t bytes : {0u, 1200u, 65507u}) {
    SCOPED_TRACE(bytes);
    TovrekStackConfig config = testing::stack_test_config(ignore_stack_event, &events);
    config.datagram_without_stream_bytes = bytes;
    TovrekHandle stack = make_stack(config);
    TovrekStackSettings settings{};
    settings.size = sizeof settings;
    ASSERT_EQ(tovrek_stack_settings(stack, &settings), TOVREK_STATUS_OK) << last_error_text();
    EXPECT_EQ(settings.datagram_without_stream_bytes, bytes);
    EXPECT_EQ(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
  }
}

TEST_F(StackFixture, OrdersAreCopiedWholeOrNotAtAll) {
  size_t count = 0;
  // Null with room for 0 is a plain question for the count and succeeds, although nothing could be
  // copied.
  EXPECT_EQ(tovrek_stack_codec_order(handle, nullptr, 0, &count), TOVREK_STATUS_OK);
  EXPECT_EQ(count, 4u);

  std::array<uint32_t, 2> small{0xEE, 0xEE};
  count = 0;
  // The count is given even on refusal, so a caller can make room and ask again. The array keeps
  // its 0xEE: two of four codecs are not copied as a partial answer.
  EXPECT_EQ(tovrek_stack_codec_order(handle, small.data(), small.size(), &count), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "this stack offers 4 codecs and there is room for 2");
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(small, (std::array<uint32_t, 2>{0xEE, 0xEE}));
  // Null is refused as soon as the caller claims to have room behind it.
  EXPECT_EQ(tovrek_stack_codec_order(handle, nullptr, 3, &count), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_codecs is null");

  // Without a configured order: AEAD_AES_256_GCM, then AES_CM_128_HMAC_SHA1_80.
  std::array<uint32_t, 2> suites{};
  EXPECT_EQ(tovrek_stack_srtp_suite_order(handle, suites.data(), suites.size(), &count), TOVREK_STATUS_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(suites, (std::array<uint32_t, 2>{7, 1}));
  std::array<uint32_t, 1> one{};
  EXPECT_EQ(tovrek_stack_srtp_suite_order(handle, one.data(), one.size(), nullptr), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "this stack runs 2 SRTP suites and there is room for 1");
  EXPECT_EQ(tovrek_stack_srtp_suite_order(handle, nullptr, 1, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_suites is null");

  // A short array reaches the last error only, not the stack's ring.
  std::lock_guard lock(stack->diagnostics_mutex());
  // None of the four refused calls above may have left an entry. The ring is read under its mutex.
  EXPECT_TRUE(stack->last_errors().entries().empty());
}

TEST_F(StackFixture, TheInviteRateIsSetAsGiven) {
  struct Case {
    uint64_t window_ms;
    uint32_t count;
    const char* error;
  };
  // When both values are zero the message is about the burst, so the count is judged before the
  // window.
  for (const Case& c : {Case{0, 0, "a burst of zero would refuse every call"},
                        Case{1000, 0, "a burst of zero would refuse every call"},
                        Case{0, 5, "an interval of zero is no limit; say Rate::unlimited"}}) {
    EXPECT_EQ(tovrek_stack_invite_limit(handle, c.window_ms, c.count), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.error);
  }
  // The smallest limit that is accepted: one call per millisecond.
  ASSERT_EQ(tovrek_stack_invite_limit(handle, 1, 1), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(StackInternals::agent(stack->inner().stack).admission().rate.interval, Duration::from_millis(1));
  ASSERT_EQ(tovrek_stack_invite_limit(handle, 1500, 3), TOVREK_STATUS_OK);
  const ua::Rate& rate = StackInternals::agent(stack->inner().stack).admission().rate;
  EXPECT_TRUE(rate.limited);
  EXPECT_EQ(rate.burst, 3u);
  // 1500 ms are kept as 1 second and 500000000 nanoseconds, so the part below a second is not
  // lost.
  EXPECT_EQ(rate.interval.secs(), 1u);
  EXPECT_EQ(rate.interval.subsec_nanos(), 500'000'000u);
  EXPECT_EQ(tovrek_stack_invite_limit(TOVREK_HANDLE_NONE, 1500, 3), TOVREK_STATUS_INVALID_HANDLE);
}

// The final status of each INVITE the far end sends, one by one.
std::vector<std::string> invite_answers(TovrekHandle stack, const std::string& round, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Each INVITE has its own Call-ID, so the stack sees new calls and not repeats of the first.
    const std::string call_id = round + "-" + std::to_string(i);
    const std::string invite = testing::far_request("INVITE", call_id, 1, "", "", testing::far_offer());
    // The same source sends every INVITE at time 0 and the poll below is at 0 too, so no allowance
    // comes back between them. 14 is the length of the address text.
    EXPECT_EQ(tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(invite.data()),
                                            invite.size(), "127.0.0.1:5070", 14, nullptr, 0, 0),
              TOVREK_STATUS_OK)
        << last_error_text();
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(stack, 0, &result), TOVREK_STATUS_OK) << last_error_text();
    // Stays when the stack sends nothing but provisional responses, which means the call is
    // waiting for the host.
    std::string answer = "none";
    for (;;) {
      ::TovrekStatus status = TOVREK_STATUS_OK;
      // Takes everything the stack has to send for this INVITE, so that nothing is left over to be
      // read as the answer to the next one.
      auto taken = testing::hand_out(tovrek_stack_poll_transmit, stack, status);
      if (status != TOVREK_STATUS_OK || taken.bytes.empty()) break;
      // Comparing at position 0 only makes rfind a prefix test, which passes over 1xx responses.
      // Of the rest the first line is kept, such as SIP/2.0 480 Temporarily Unavailable, and a
      // later one replaces an earlier one.
      if (taken.bytes.rfind("SIP/2.0 1", 0) != 0) answer = taken.bytes.substr(0, taken.bytes.find("\r\n"));
    }
    out.push_back(answer);
  }
  return out;
}

TEST_F(StackFixture, TheInviteLimitRefusesTheInvitesOverIt) {
  // Under the default ten per two seconds, three INVITEs at once each wait for the host.
  EXPECT_EQ(invite_answers(handle, "free", 3), (std::vector<std::string>{"none", "none", "none"}));
  // Two a minute from now on, whatever the source has left of the old burst.
  ASSERT_EQ(tovrek_stack_invite_limit(handle, 60000, 2), TOVREK_STATUS_OK) << last_error_text();
  // The first two pass although three INVITEs came just before. Had those counted against the new
  // limit of two, the first one here would already be refused.
  const std::vector<std::string> limited = invite_answers(handle, "limited", 3);
  EXPECT_EQ(limited, (std::vector<std::string>{"none", "none", "SIP/2.0 480 Temporarily Unavailable"}));
}

}  // namespace
}  // namespace tovrek::ffi
