// A host that reads a flood of event-raising datagrams between two polls:
// the events past the outbox's ceiling are dropped, and a call among them
// must not stay held by a stack that never told the host of it.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/config_effects.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi {
namespace {

using testing::hand_out_all;
using testing::HandedOut;
using testing::header_of;
using testing::last_error_text;

// What the host heard: the Call-IDs and handles of the incoming calls it
// was told of, and every event that names a call.
struct Heard {
  std::vector<std::string> call_ids;
  std::set<TovrekHandle> calls;
  std::vector<std::pair<TovrekEventKind, TovrekHandle>> naming_a_call;
};

void record_events(const TovrekEvent* event, void* user_data) {
  auto& heard = *static_cast<Heard*>(user_data);
  if (event->call != TOVREK_HANDLE_NONE) heard.naming_a_call.emplace_back(event->kind, event->call);
  if (event->kind != TOVREK_EVENT_KIND_INCOMING_CALL || event->message == nullptr) return;
  heard.calls.insert(event->call);
  std::string invite(reinterpret_cast<const char*>(event->message), event->message_len);
  heard.call_ids.push_back(header_of(invite, "Call-ID"));
}

std::string request(std::string_view method, const std::string& call_id, std::string_view from_port,
                    std::string_view body = {}) {
  std::string text = std::string(method) + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::string(from_port) + ";branch=z9hG4bK-" + call_id + "\r\n";
  text += "Max-Forwards: 70\r\n";
  text += "From: <sip:peer@127.0.0.1:" + std::string(from_port) + ">;tag=f-" + call_id + "\r\n";
  text += "To: <sip:alice@127.0.0.1:5060>\r\n";
  text += "Call-ID: " + call_id + "\r\n";
  text += "CSeq: 1 " + std::string(method) + "\r\n";
  text += "Contact: <sip:peer@127.0.0.1:" + std::string(from_port) + ">\r\n";
  if (!body.empty()) text += "Content-Type: text/plain\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

class EventFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(record_events, &events);
    ASSERT_EQ(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK) << last_error_text();
    // The account the calls are for; it never registers.
    testing::AccountTexts texts;
    TovrekAccountConfig account = testing::alice_on_example_com(texts, "127.0.0.1:5070");
    account.registrar_len = 0;
    TovrekHandle added = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_account_add(stack, &account, &added), TOVREK_STATUS_OK) << last_error_text();
  }
  void TearDown() override { tovrek_stack_destroy(stack); }
  void feed(const std::string& bytes, std::string_view from, uint64_t now) {
    ASSERT_EQ(tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size(), from.data(), from.size(), nullptr, 0, now),
              TOVREK_STATUS_OK)
        << last_error_text();
  }
  void poll(uint64_t now) {
    TovrekPollResult result{};
    result.size = sizeof result;
    ASSERT_EQ(tovrek_stack_poll(stack, now, &result), TOVREK_STATUS_OK) << last_error_text();
  }
  // The final status each INVITE got, with its Retry-After, by Call-ID
  // (retransmissions fold into one); everything else handed out is dropped.
  void drain(std::map<std::string, std::string>& finals) {
    for (const HandedOut& h : hand_out_all(stack)) {
      if (h.bytes.rfind("SIP/2.0 ", 0) != 0 || h.bytes.find("INVITE\r\n") == std::string::npos) continue;
      if (h.bytes.rfind("SIP/2.0 1", 0) == 0) continue;
      finals.insert_or_assign(header_of(h.bytes, "Call-ID"), h.bytes.substr(8, 3) + " " + header_of(h.bytes, "Retry-After"));
    }
  }

  Heard events;
  std::vector<std::string>& heard = events.call_ids;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
};

// 13 times 4,100 MESSAGEs and 10 INVITEs between two polls, every setting at
// its default: no INVITE whose event was dropped is left waiting for an
// answer, and a clean call from another address afterwards reaches the host.
TEST_F(EventFloodTest, CallsWhoseEventsWereDroppedAreRefusedAndANewCallStillGetsThrough) {
  constexpr int kBursts = 13;
  constexpr int kMessages = 4100;
  constexpr int kInvites = 10;
  std::map<std::string, std::string> finals;
  uint64_t now = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int m = 0; m < kMessages; ++m)
      feed(request("MESSAGE", "m" + std::to_string(burst) + "-" + std::to_string(m), "5070", "hi"), "127.0.0.1:5070",
           now);
    for (int i = 0; i < kInvites; ++i)
      feed(request("INVITE", "i" + std::to_string(burst) + "-" + std::to_string(i), "5070"), "127.0.0.1:5070", now);
    poll(now);
    drain(finals);
    // Past the default INVITE rate of one source: 10 every 2 s.
    now += 2000;
  }
  // Each INVITE is either told to the host or refused at once, for a retry.
  size_t refused = 0;
  for (const auto& [call_id, status] : finals) {
    EXPECT_EQ(status, "503 2") << call_id;
    ++refused;
  }
  EXPECT_EQ(refused + heard.size(), size_t{kBursts * kInvites});
  TovrekCounters counters{};
  counters.size = sizeof counters;
  ASSERT_EQ(tovrek_stack_counters(stack, &counters), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_GE(counters.events_dropped, refused);

  heard.clear();
  feed(request("INVITE", "clean-call", "5072"), "127.0.0.2:5072", now);
  poll(now);
  finals.clear();
  drain(finals);
  EXPECT_EQ(heard, std::vector<std::string>{"clean-call"});
  EXPECT_EQ(finals.count("clean-call"), 0u) << finals["clean-call"];
}

// A call refused because its event was dropped never reaches the host,
// and nothing later names it: no "call ended" for a handle never given.
TEST_F(EventFloodTest, NoEventNamesACallWhoseIncomingEventWasDropped) {
  constexpr int kMessages = 4100;
  constexpr int kInvites = 3;
  std::map<std::string, std::string> finals;
  for (int m = 0; m < kMessages; ++m) feed(request("MESSAGE", "m-" + std::to_string(m), "5070", "hi"), "127.0.0.1:5070", 0);
  for (int i = 0; i < kInvites; ++i) feed(request("INVITE", "i-" + std::to_string(i), "5070"), "127.0.0.1:5070", 0);
  poll(0);
  drain(finals);
  ASSERT_EQ(finals.size(), size_t{kInvites});
  for (const auto& [call_id, status] : finals) EXPECT_EQ(status, "503 2") << call_id;
  EXPECT_TRUE(events.calls.empty());
  TovrekCounters counters{};
  counters.size = sizeof counters;
  ASSERT_EQ(tovrek_stack_counters(stack, &counters), TOVREK_STATUS_OK) << last_error_text();
  const uint64_t dropped = counters.events_dropped;
  // "started" leads the poll's events.
  EXPECT_EQ(dropped, uint64_t{1 + kMessages + kInvites - 4096});

  // Past every timer of the refused INVITEs' transactions.
  for (uint64_t now = 500; now <= 40000; now += 500) {
    poll(now);
    drain(finals);
  }
  for (const auto& [kind, call] : events.naming_a_call)
    EXPECT_TRUE(events.calls.contains(call)) << "event kind " << kind << " names call " << call;
  ASSERT_EQ(tovrek_stack_counters(stack, &counters), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(counters.events_dropped, dropped);

  // A call after them is told of and keeps its handle to the end.
  feed(request("INVITE", "heard-call", "5072"), "127.0.0.2:5072", 40000);
  poll(40000);
  EXPECT_EQ(heard, std::vector<std::string>{"heard-call"});
  EXPECT_EQ(events.calls.size(), 1u);
}

}  // namespace
}  // namespace tovrek::ffi
