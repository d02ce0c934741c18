// The host's INVITE screening as SIPp's INVITEs meet it: the callback reads
// each INVITE through the header exports and its answer decides.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/call/screen_policy.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using tovrek::testing::AgentHost;
using tovrek::testing::Sipp;

// What answer_as_asked saw, one entry per INVITE in each vector, in order of arrival. The stack
// holds a pointer to it while the policy is installed, so it must live until the policy is
// removed.
struct Screened {
  std::vector<std::string> sources;
  std::vector<std::string> answers_asked;
  std::vector<TovrekHandle> stacks;
};

// The export reports where the value lies as an offset and length into the message, and the text
// is copied out from there. A failed lookup gives an empty string.
std::string header_text(const TovrekScreenRequest* request, const char* name) {
  size_t offset = 0, len = 0;
  if (tovrek_message_header(request->message, request->message_len, name, std::strlen(name), 0, &offset, &len) !=
      TOVREK_STATUS_OK)
    return {};
  return std::string(reinterpret_cast<const char*>(request->message) + offset, len);
}

// Answers what the INVITE's X-Answer field says.
uint32_t answer_as_asked(const TovrekScreenRequest* request, void* user_data) {
  auto* seen = static_cast<Screened*>(user_data);
  seen->sources.emplace_back(request->source, request->source_len);
  seen->answers_asked.push_back(header_text(request, "X-Answer"));
  seen->stacks.push_back(request->stack);
  // std::stoul throws on text without a number, so each INVITE sent to this callback must carry a
  // numeric X-Answer.
  return static_cast<uint32_t>(std::stoul(header_text(request, "X-Answer")));
}

// Stands in for a policy that must not be asked; being called at all fails the test, whatever it
// returns.
uint32_t never_called(const TovrekScreenRequest*, void*) {
  ADD_FAILURE() << "a replaced policy was asked";
  return 200;
}

// Four INVITEs of one Call-ID (SIPp matches answers by it), each its own
// transaction with its own From tag and asking for its own answer; the last
// one passes and is not waited on.
std::string screening_scenario(const std::string& target) {
  std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"screen\">\n";
  // Each pair is the answer the callback is to give and the status SIPp must then receive. 302 and
  // 0 are not refusals between 400 and 699, so both come out as 500.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"486", "486"}, {"302", "500"}, {"0", "500"}, {"200", ""}};
  int n = 0;
  for (const auto& [asked, answered] : steps) {
    ++n;
    out += "  <send><![CDATA[\nINVITE sip:agent@" + target + " SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag" + std::to_string(n) + "\n"
           "To: <sip:agent@" + target + ">\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + std::to_string(n) + " INVITE\n"
           "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n"
           "X-Answer: " + asked + "\n"
           "Content-Length: 0\n\n]]></send>\n";
    // An empty status adds no recv step, so the scenario ends right after sending the fourth
    // INVITE.
    if (!answered.empty()) {
      out += "  <recv response=\"100\" optional=\"true\"/>\n";
      out += "  <recv response=\"" + answered + "\"/>\n";
    }
  }
  return out + "</scenario>\n";
}

// The caller states the size of its struct before the export fills it in.
TovrekCounters read_counters(TovrekHandle stack) {
  TovrekCounters counters{};
  counters.size = sizeof counters;
  EXPECT_EQ(tovrek_stack_counters(stack, &counters), TOVREK_STATUS_OK) << last_error_text();
  return counters;
}

TEST(ScreenPolicy, SippInvitesGetTheAnswersTheCallbackGives) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  testing::StackEvents events;
  TovrekStackConfig config = testing::stack_test_config(testing::record_stack_event, &events);
  // A slow machine still sees each request once: no retransmission races the script.
  config.timer_t1_ms = 4000;
  // T2 caps the retransmission interval in SIP, so it is raised along with T1 to stay above it.
  config.timer_t2_ms = 8000;
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_stack_create(&config, &handle), TOVREK_STATUS_OK) << last_error_text();
  // This reference to the stack object is held besides the handle and is let go before the handle
  // is destroyed.
  auto stack = *api_stacks().lookup(handle);

  Screened seen;
  // Installing twice keeps the second; installing never calls either.
  ASSERT_EQ(tovrek_stack_screen(handle, never_called, nullptr), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_stack_screen(handle, answer_as_asked, &seen), TOVREK_STATUS_OK) << last_error_text();

  {
    // The host drives the agent inside the stack, so this scope ends it, and SIPp, well before the
    // stack is destroyed.
    AgentHost host(StackInternals::agent(stack->inner().stack));
    Sipp sipp(screening_scenario(to_string(host.local())), tovrek::testing::free_udp_port(),
              {"-t", "u1", to_string(host.local())});
    ASSERT_TRUE(sipp.started());
    int status = -1;
    // SIPp may exit before the fourth INVITE has been handled, as it awaits no answer to it. Both
    // conditions are therefore needed before `seen` is compared.
    ASSERT_TRUE(host.run_until([&] { return seen.answers_asked.size() == 4 && sipp.ended(status); },
                               std::chrono::seconds(30)))
        << sipp.output();
    EXPECT_EQ(status, 0) << sipp.output();

    const std::string source = "127.0.0.1:" + std::to_string(sipp.port());
    EXPECT_EQ(seen.sources, std::vector<std::string>(4, source));
    EXPECT_EQ(seen.stacks, std::vector<TovrekHandle>(4, handle));
    EXPECT_EQ(seen.answers_asked, (std::vector<std::string>{"486", "302", "0", "200"}));
    // The INVITE that passed got no refusal.
    for (size_t at : host.sent_with("SIP/2.0 ")) {
      // Responses repeat the request's From tag, so SIPpTag4 picks out those to the INVITE
      // answered 200. Only provisional ones may appear: a 486 or 500 here would mean it was
      // refused.
      std::string_view sent = host.sent_text(at);
      if (sent.find("SIPpTag4") == std::string_view::npos) continue;
      EXPECT_TRUE(sent.starts_with("SIP/2.0 1")) << sent;
    }
  }
  // The answers 486, 302 and 0 all count, including the two that were sent as 500; the 200 does
  // not.
  EXPECT_EQ(read_counters(handle).screened_refused_by_policy, 3u);

  // A null callback removes the policy; removing none is no fault either.
  ASSERT_EQ(tovrek_stack_screen(handle, nullptr, nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_stack_screen(handle, nullptr, nullptr), TOVREK_STATUS_OK);
  // Removal leaves the agent with no screen at all, rather than one wrapping a null callback.
  EXPECT_FALSE(StackInternals::agent(stack->inner().stack).admission().screen.has_value());
  // Drops the test's own reference first, so that it does not outlast the destroy.
  stack.reset();
  EXPECT_EQ(tovrek_stack_destroy(handle), TOVREK_STATUS_OK);
}

// Carries data both ways: the test sets `answer` before screening, and answer_fixed fills in the
// other fields for the test to check afterwards.
struct Asked {
  uint32_t answer = 200;
  // Copied during the callback: the request's texts end with it.
  std::optional<std::string> source;
  size_t message_len = 0;
};

uint32_t answer_fixed(const TovrekScreenRequest* request, void* user_data) {
  auto* asked = static_cast<Asked*>(user_data);
  // A null source leaves the optional empty, which keeps "no source" distinct from an empty
  // string.
  if (request->source != nullptr) asked->source.emplace(request->source, request->source_len);
  if (request->source == nullptr && request->source_len != 0) ADD_FAILURE() << "a null source has a length";
  asked->message_len = request->message_len;
  return asked->answer;
}

// Calls HostScreenPolicy directly, without a stack or sockets, so that each answer is checked
// against the refusal it yields.
TEST(ScreenPolicy, OnlyAFinalRefusalRefusesWithItsOwnStatus) {
  std::string text = "INVITE sip:a@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h.example.com;branch=z9hG4bK1\r\n"
                     "From: <sip:b@example.com>;tag=1\r\nTo: <sip:a@example.com>\r\nCall-ID: c\r\n"
                     "CSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  auto invite = core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(invite);
  struct Case {
    uint32_t answer;
    std::optional<uint16_t> refused;
  };
  // 200 alone lets the INVITE pass; 201 does not, though it is also a success. 400 and 699 are the
  // ends of the range kept as given, and 700 lies just past it. Provisional, redirect and
  // out-of-range answers become 500, so a mistaken answer refuses the call instead of admitting
  // it.
  for (const Case& c : {Case{200, std::nullopt}, Case{486, 486}, Case{400, 400}, Case{699, 699}, Case{302, 500},
                        Case{0, 500}, Case{100, 500}, Case{201, 500}, Case{700, 500}}) {
    SCOPED_TRACE(c.answer);
    Asked asked;
    asked.answer = c.answer;
    HostScreenPolicy policy(answer_fixed, 77, &asked);
    auto refused = policy.screen(std::string_view("192.0.2.1:5060"), *invite);
    // No refusal maps to nullopt, so one comparison covers both whether the INVITE was refused and
    // with which status.
    EXPECT_EQ(refused ? std::optional<uint16_t>(refused->code()) : std::nullopt, c.refused);
    EXPECT_EQ(asked.source, "192.0.2.1:5060");
    // The callback is given the whole INVITE, with the same length as the bytes it was parsed
    // from.
    EXPECT_EQ(asked.message_len, text.size());
  }
  // A stream bound without its far end has no source.
  Asked asked;
  // `asked` is new here, so its default answer of 200 passes the INVITE and its source can only
  // have been set by this call.
  HostScreenPolicy policy(answer_fixed, 77, &asked);
  EXPECT_FALSE(policy.screen(std::nullopt, *invite));
  EXPECT_FALSE(asked.source);
}

// No stack answers to this handle, so the export must report it as invalid, and never_called would
// fail the test if it were asked.
TEST(ScreenPolicy, AStaleHandleInstallsNothing) {
  EXPECT_EQ(tovrek_stack_screen(TOVREK_HANDLE_NONE, never_called, nullptr), TOVREK_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace tovrek::ffi
