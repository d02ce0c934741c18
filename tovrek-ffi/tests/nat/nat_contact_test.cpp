// A signalling socket's public address reaching the accounts' Contact
// through the exports: learned by the poll, known before an account is
// added, and given back when the stack stops asking STUN.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/nat_fixture.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"

namespace tovrek::ffi::testing {
namespace {

// Follows one signalling socket's address through the Contact of two accounts as STUN teaches the
// stack a public address and is later switched off. The fixture sorts what the stack hands out by
// destination: requests to the STUN server are kept in stun_requests, REGISTERs go back to the
// test, and grant() answers one as the registrar would. Time is a number given to each call, so
// the steps run in virtual milliseconds and nothing sleeps. Each step feeds something in, polls,
// then drains, and the drain has to come after the poll to see what the poll caused.
constexpr std::string_view kContactServer = "192.0.2.1:3478";
constexpr std::string_view kContactRegistrar = "127.0.0.1:5070";
const SocketAddress kContactPublic = address("203.0.113.5:40000");

class NatContact : public NatFixture {
 public:
  TovrekHandle add_account(std::string_view user) {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:" + std::string(user) + "@example.com");
    ACCOUNT_TEXT(texts, c, registrar, "sip:example.com");
    ACCOUNT_TEXT(texts, c, contact, "sip:" + std::string(user) + "@127.0.0.1:5060;ob");
    ACCOUNT_TEXT(texts, c, registrar_address, std::string(kContactRegistrar));
    c.expires_seconds = 300;
    TovrekHandle account = TOVREK_HANDLE_NONE;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this method returns
    // the handle.
    EXPECT_EQ(tovrek_account_add(stack, &c, &account), TOVREK_STATUS_OK) << last_error_text();
    return account;
  }
  // Every message handed out now, the STUN requests kept apart.
  std::vector<std::string> drain_registers() {
    std::vector<std::string> out;
    for (Handed h = take_transmit(); !h.bytes.empty(); h = take_transmit()) {
      // Told apart by destination, not by content. The list is never cleared, so index 0 stays the
      // first request however often this is called.
      if (h.destination == kContactServer) {
        stun_requests.push_back(h.bytes);
        continue;
      }
      EXPECT_EQ(h.destination, kContactRegistrar);
      if (h.bytes.starts_with("REGISTER ")) out.push_back(h.bytes);
    }
    return out;
  }
  void grant(const std::string& request, uint64_t now) {
    const std::string ok =
        registrar_response(request, "200 OK", "Contact: " + header_of(request, "Contact") + ";expires=300\r\n");
    ASSERT_EQ(receive_datagram(Bytes(ok.begin(), ok.end()), kContactRegistrar, now), TOVREK_STATUS_OK) << last_error_text();
  }
  uint32_t registration_state(TovrekHandle account) {
    uint32_t state = 0;
    EXPECT_EQ(tovrek_account_registration_state(stack, account, &state), TOVREK_STATUS_OK) << last_error_text();
    return state;
  }

  AccountTexts texts;
  std::vector<std::string> stun_requests;
};

TEST_F(NatContact, LearnedAddressMovesTheRegisteredContactAndStoppingStunMovesItBack) {
  create();
  const TovrekHandle alice = add_account("alice");
  ASSERT_EQ(tovrek_account_register(stack, alice, 0), TOVREK_STATUS_OK) << last_error_text();
  poll(0);
  std::vector<std::string> sent = drain_registers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header_of(sent[0], "Contact"), "<sip:alice@127.0.0.1:5060;ob>");
  grant(sent[0], 10);
  poll(10);
  ASSERT_EQ(registration_state(alice), TOVREK_REGISTRATION_STATE_REGISTERED);

  // Set aside by the drain at 0 and answered only now, after alice is registered, so that the
  // learned address has to change an existing registration.
  ASSERT_EQ(stun_requests.size(), 1u);
  ASSERT_EQ(receive_datagram(binding_success(stun_requests[0], kContactPublic), kContactServer, 20), TOVREK_STATUS_OK)
      << last_error_text();
  poll(20);
  auto mappings = of_kind(TOVREK_EVENT_KIND_NAT_MAPPING);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].state, TOVREK_NAT_MAPPING_LEARNED);
  EXPECT_EQ(mappings[0].signalling, 1u);
  EXPECT_EQ(mappings[0].accounts, 1u);
  sent = drain_registers();
  ASSERT_EQ(sent.size(), 1u) << "the registered account re-registers at once";
  // The new address is listed without a lifetime of its own, and the old one with expires=0, which
  // in SIP removes that binding.
  EXPECT_EQ(header_of(sent[0], "Contact"), "<sip:alice@203.0.113.5:40000;ob>, <sip:alice@127.0.0.1:5060;ob>;expires=0");
  // Settles alice's second REGISTER first, so that the drain at 40 holds bob's alone.
  grant(sent[0], 30);
  poll(30);

  // An account added now advertises the public address from its first REGISTER.
  const TovrekHandle bob = add_account("bob");
  ASSERT_EQ(tovrek_account_register(stack, bob, 40), TOVREK_STATUS_OK) << last_error_text();
  poll(40);
  sent = drain_registers();
  ASSERT_EQ(sent.size(), 1u);
  // One address only: bob never registered the local one, so there is nothing to remove.
  EXPECT_EQ(header_of(sent[0], "Contact"), "<sip:bob@203.0.113.5:40000;ob>");
  grant(sent[0], 50);
  poll(50);
  ASSERT_EQ(registration_state(bob), TOVREK_REGISTRATION_STATE_REGISTERED);

  // Without STUN both go back to the socket's own address, dropping the public one.
  ASSERT_EQ(tovrek_stack_stun_servers(stack, nullptr, 0, 60), TOVREK_STATUS_OK) << last_error_text();
  poll(60);
  sent = drain_registers();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> contacts{header_of(sent[0], "Contact"), header_of(sent[1], "Contact")};
  // Sorted because the order in which the two accounts re-register is not part of what is tested.
  std::sort(contacts.begin(), contacts.end());
  EXPECT_EQ(contacts, (std::vector<std::string>{
                          "<sip:alice@127.0.0.1:5060;ob>, <sip:alice@203.0.113.5:40000;ob>;expires=0",
                          "<sip:bob@127.0.0.1:5060;ob>, <sip:bob@203.0.113.5:40000;ob>;expires=0"}));
}

}  // namespace
}  // namespace tovrek::ffi::testing
