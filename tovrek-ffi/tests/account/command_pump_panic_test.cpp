// A command that leaves work for the agent's pump runs that pump before it
// returns; whatever the pump throws reaches the export frame as a panic of
// that stack alone, never std::terminate in the host's process.
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ffi {
namespace {

using stack::StackInternals;
using testing::last_error_text;

class CommandPumpPanic : public testing::StackFixture {
 protected:
  // An INVITE the endpoint has taken in but the pump has not routed yet, and
  // a screening that throws when the pump hands it over.
  void leave_a_throwing_invite_for_the_pump() {
    const std::string text =
        "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bKpanic1\r\n"
        "From: <sip:bob@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\nCall-ID: pump-panic\r\n"
        "CSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.7:5060>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    auto guard = stack->stack_mutex().try_lock();
    ASSERT_TRUE(guard);
    ua::Agent& agent = StackInternals::agent(stack->inner().stack);
    agent.set_screen([](std::optional<std::string_view>, const core::RawMessage&) -> std::optional<core::StatusCode> {
      throw std::runtime_error("screening failed");
    });
    const Bytes bytes(text.begin(), text.end());
    ASSERT_TRUE(agent.ingest(core::transport_input::Datagram{*SocketAddress::parse("192.0.2.7:5060"),
                                                             *SocketAddress::parse("127.0.0.1:5060"), bytes,
                                                             TOVREK_TRANSPORT_MAIN},
                             Instant::from_parts(1000, 0)));
  }

  testing::AccountTexts texts;
};

TEST_F(CommandPumpPanic, APumpThatThrowsInsideACommandIsThatStacksPanic) {
  const TovrekAccountConfig config = testing::alice_on_example_com(texts, "127.0.0.1:5080");
  TovrekHandle account = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_add(handle, &config, &account), TOVREK_STATUS_OK) << last_error_text();
  leave_a_throwing_invite_for_the_pump();

  EXPECT_EQ(tovrek_account_register(handle, account, 0), TOVREK_STATUS_PANIC);
  EXPECT_EQ(last_error_text(), "panic: screening failed");
  auto guard = stack->stack_mutex().try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(stack->stack_mutex().poisoned());
}

}  // namespace
}  // namespace tovrek::ffi
