// The account exports through the C ABI: what tovrek_account_add takes and
// refuses, removal, access tokens, and the account queries that need no
// registrar.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::AccountTexts;
using testing::last_error_text;

// An account config as large as the caller says, bytes past the struct
// included, so that sizes the build does not know can be handed over.
struct SizedConfig {
  // At least a whole struct long, whatever size is claimed: a claim of 391 still has all of the
  // struct's bytes behind it, and a claim of 500 has zeros after them.
  std::vector<uint8_t> bytes;
  explicit SizedConfig(const TovrekAccountConfig& c, size_t size) : bytes(std::max(size, sizeof c), 0) {
    std::memcpy(bytes.data(), &c, sizeof c);
    // Written after the struct is copied so that the claimed size replaces the real one. This
    // relies on size being the struct's first member and as wide as size_t.
    std::memcpy(bytes.data(), &size, sizeof size);
  }
  // The pointer leads into bytes, so it holds only while this object lives and the vector is not
  // resized.
  const TovrekAccountConfig* get() const { return reinterpret_cast<const TovrekAccountConfig*>(bytes.data()); }
};

// The tests act through handle, as a host would, and use stack to look behind the exports at what
// the agent really holds.
class AccountExportsTest : public testing::StackFixture {
 protected:
  TovrekAccountConfig base() { return testing::alice_on_example_com(texts, "127.0.0.1:5080"); }
  // A failed add is recorded but does not stop the test, so the caller may go on with
  // TOVREK_HANDLE_NONE.
  TovrekHandle add(const TovrekAccountConfig& c) {
    TovrekHandle account = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(handle, &c, &account), TOVREK_STATUS_OK) << last_error_text();
    return account;
  }
  uint32_t state_of(TovrekHandle account) {
    uint32_t state = 0;
    EXPECT_EQ(tovrek_account_registration_state(handle, account, &state), TOVREK_STATUS_OK) << last_error_text();
    return state;
  }
  // Looks the handle up in the stack's own table and returns the agent's record, or null when the
  // handle names no account there. The guard ends with the function, so read the record at once
  // and ask again after any export that changes the account.
  const ua::AccountConfig* record_of(TovrekHandle account) {
    auto guard = stack->stack_mutex().try_lock();
    auto id = stack->inner().accounts.lookup(account);
    return id ? StackInternals::agent(stack->inner().stack).account(*id) : nullptr;
  }

  // A member, so the texts that configs point to last for the whole test.
  AccountTexts texts;
};

// Walks the claimed size around the 392 bytes the build needs. One byte short is refused, a longer
// struct passes while its unknown tail is zero, and a set byte in that tail is refused. At 65537
// the size itself is refused, even though the tail is all zero.
TEST_F(AccountExportsTest, ConfigSizesAndUnknownBytes) {
  struct Case {
    size_t size;
    size_t set_byte;  // 0: none
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {392, 0, TOVREK_STATUS_OK, ""},
      {391, 0, TOVREK_STATUS_UNSUPPORTED_VERSION, "tovrek_account_config says it is 391 bytes and this build needs at least 392"},
      {500, 0, TOVREK_STATUS_OK, ""},
      {500, 499, TOVREK_STATUS_NOT_SUPPORTED, "tovrek_account_config carries 4 bytes this build does not know"},
      {65537, 0, TOVREK_STATUS_UNSUPPORTED_VERSION, "which is not a size any version of it has"},
  };
  for (const Case& c : cases) {
    // Both accepted cases add the same account to the same stack, so a repeated aor is no reason
    // for refusal.
    SizedConfig config(base(), c.size);
    // 0 can stand for none because byte 0 belongs to the size field, which no case would set this
    // way.
    if (c.set_byte != 0) config.bytes[c.set_byte] = 1;
    TovrekHandle account = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(handle, config.get(), &account), c.status) << c.size;
    if (c.status != TOVREK_STATUS_OK) {
      EXPECT_NE(last_error_text().find(c.text), std::string::npos) << last_error_text();
      EXPECT_EQ(account, TOVREK_HANDLE_NONE);
    } else {
      // An added account does not register by itself: it stays idle until tovrek_account_register
      // is called.
      EXPECT_EQ(state_of(account), TOVREK_REGISTRATION_STATE_IDLE);
    }
  }
}

// What is read before the stack is refused before a bad stack handle, and
// leaves nothing in the stack's list of refusals.
TEST_F(AccountExportsTest, FieldsCheckedBeforeTheStackComeFirst) {
  TovrekAccountConfig c = base();
  c.srtp = 8;
  TovrekHandle account = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_account_add(TOVREK_HANDLE_NONE, &c, &account), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(last_error_text().find("srtp is 8, and srtp is 0 to leave it unspecified"), std::string::npos);
  // The same refusal with a live stack, since only a call that names a stack could have left
  // something in its list.
  EXPECT_EQ(tovrek_account_add(handle, &c, &account), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(state_text().find("srtp is 8"), std::string::npos) << state_text();

  // 7 is the value just below the refused 8. With the fields now acceptable, the null out_account
  // is the one thing left to refuse, and the last call passes with the same config.
  c.srtp = 7;
  c.recording_in_clear = 2;
  EXPECT_EQ(tovrek_account_add(handle, &c, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_account is null");
  EXPECT_EQ(tovrek_account_add(handle, &c, &account), TOVREK_STATUS_OK) << last_error_text();
}

TEST_F(AccountExportsTest, RefusalsOfTheLockedReading) {
  // Declared outside the cases because the config keeps only a pointer to it, which must still
  // hold when the export reads it.
  const TovrekHeader header{"X-Line", 6, "1", 1};
  struct Case {
    const char* name;
    std::function<void(TovrekAccountConfig&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"address and server", [&](TovrekAccountConfig& c) { ACCOUNT_TEXT(texts, c, server_uri, "sip:example.com"); },
       "server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
       "whose server is located, not both"},
      {"trunk with a header",
       [&](TovrekAccountConfig& c) {
         // Neither change is wrong alone: headers need a registrar to go to, and a trunk is
         // accepted without them.
         c.registrar_len = 0;
         c.headers = &header;
         c.headers_len = 1;
       },
       "headers go on the REGISTER, and with registrar_len zero the account never sends one"},
      {"password alone",
       [&](TovrekAccountConfig& c) {
         c.auth_password = reinterpret_cast<const uint8_t*>(texts("secret"));
         c.auth_password_len = 6;
       },
       "auth_user and auth_password go together, and only one was given"},
      {"empty aor", [&](TovrekAccountConfig& c) { c.aor_len = 0; }, "aor is required and was not given"},
  };
  for (const Case& k : cases) {
    // A fresh config each time, so one case's change cannot cause the next one's refusal.
    TovrekAccountConfig c = base();
    k.change(c);
    TovrekHandle account = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(handle, &c, &account), TOVREK_STATUS_INVALID_ARGUMENT) << k.name;
    EXPECT_EQ(last_error_text(), k.text) << k.name;
    EXPECT_EQ(account, TOVREK_HANDLE_NONE);
    // Refusals after the lock are the stack's to list.
    EXPECT_NE(state_text().find(k.text), std::string::npos) << k.name;
  }
  // Nothing of the refused attempts is left in the agent.
  auto guard = stack->stack_mutex().try_lock();
  // Checked once after the loop, so an account left behind by any of the cases would show here.
  EXPECT_TRUE(StackInternals::agent(stack->inner().stack).account_ids().empty());
}

TEST_F(AccountExportsTest, ATrunkWithoutHeadersNeverRegisters) {
  TovrekAccountConfig c = base();
  // The length alone makes this a trunk; the registrar pointer stays as base() set it.
  c.registrar_len = 0;
  TovrekHandle trunk = add(c);
  EXPECT_EQ(state_of(trunk), TOVREK_REGISTRATION_STATE_NOT_REGISTERING);
  // The three exports share one signature, so a single loop can call them through a pointer.
  for (auto op : {tovrek_account_register, tovrek_account_unregister, tovrek_account_refresh_binding}) {
    EXPECT_EQ(op(handle, trunk, 0), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), "the account has no registrar and never registers");
  }
  // The address is well formed and 14 is its true length, so the refusal can only come from the
  // missing registrar.
  EXPECT_EQ(tovrek_account_retarget(handle, trunk, "127.0.0.1:5090", 14, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "the account has no registrar and never registers");
}

TEST_F(AccountExportsTest, InstanceIdLosesOnePairOfBrackets) {
  TovrekAccountConfig c = base();
  ACCOUNT_TEXT(texts, c, instance_id, "<urn:uuid:00000000-0000-1000-8000-000a95a0e128>");
  TovrekHandle bracketed = add(c);
  // A lone bracket has no partner, so nothing is stripped and the id stays one character long.
  ACCOUNT_TEXT(texts, c, instance_id, "<");
  TovrekHandle lone = add(c);
  ASSERT_NE(record_of(bracketed), nullptr);
  EXPECT_EQ(record_of(bracketed)->instance_id, "urn:uuid:00000000-0000-1000-8000-000a95a0e128");
  EXPECT_EQ(record_of(lone)->instance_id, "<");
}

TEST_F(AccountExportsTest, AStreamProtocolWaitsForATransportOfItsOwn) {
  TovrekAccountConfig c = base();
  c.stream_protocol = TOVREK_TRANSPORT_TCP;
  TovrekHandle tcp = add(c);
  c.stream_protocol = TOVREK_TRANSPORT_UDP;
  TovrekHandle udp = add(c);
  ASSERT_NE(record_of(tcp), nullptr);
  // A stream account gets no transport when it is added, whereas the UDP one below goes straight
  // onto the stack's main transport.
  EXPECT_EQ(record_of(tcp)->transport, ua::AccountConfig::kUnsetTransport);
  EXPECT_EQ(record_of(udp)->transport, TOVREK_TRANSPORT_MAIN);
}

TEST_F(AccountExportsTest, RemovedAccountsAreGoneInEveryExport) {
  TovrekHandle account = add(base());
  EXPECT_EQ(tovrek_account_remove(handle, account), TOVREK_STATUS_OK) << last_error_text();
  // The second removal finds a stale handle, not an invalid one: the stack can still tell a handle
  // that once named an account from one of the wrong kind.
  EXPECT_EQ(tovrek_account_remove(handle, account), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error_text(), "what the handle named is gone");
  uint32_t state = 0;
  EXPECT_EQ(tovrek_account_registration_state(handle, account, &state), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(tovrek_account_register(handle, account, 0), TOVREK_STATUS_STALE_HANDLE);
  // A handle of another kind names its kind.
  EXPECT_EQ(tovrek_account_remove(handle, handle), TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(), "this handle names a stack, and that is not what was asked for here");
  auto guard = stack->stack_mutex().try_lock();
  EXPECT_TRUE(StackInternals::agent(stack->inner().stack).account_ids().empty());
  // SRTP modes are held apart from the agent's accounts, so removal has to clear both places.
  EXPECT_TRUE(StackInternals::account_srtp_modes(stack->inner().stack).empty());
}

TEST_F(AccountExportsTest, AccessTokensAreB64Tokens) {
  TovrekHandle account = add(base());
  struct Case {
    const char* token;
    size_t len;
    uint32_t status;
  };
  // Padding needs something before it, so "===" fails, and it may only come last, so "a=b" fails
  // while "abc==" passes. Length 0 is accepted with or without a pointer, but a null pointer with
  // length 4 is refused.
  const Case cases[] = {
      {"===", 3, TOVREK_STATUS_INVALID_ARGUMENT}, {"abc==", 5, TOVREK_STATUS_OK},
      {"a=b", 3, TOVREK_STATUS_INVALID_ARGUMENT}, {"a-b.c_d~e+f/g", 13, TOVREK_STATUS_OK},
      {"", 0, TOVREK_STATUS_OK},                  {nullptr, 0, TOVREK_STATUS_OK},
      {nullptr, 4, TOVREK_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tovrek_account_set_access_token(handle, account, c.token, c.len), c.status) << (c.token ? c.token : "null");
  }
  // The token is checked before the stack is looked at.
  EXPECT_EQ(tovrek_account_set_access_token(TOVREK_HANDLE_NONE, account, "a=b", 3), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(),
            "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ ~ + / and trailing = "
            "padding");
  // The table above also sent "a=b" with a live stack, so this covers that refusal as well as the
  // one without a stack.
  EXPECT_EQ(state_text().find("token is not"), std::string::npos);
  // The token clears when the length is 0: the account has no credentials left.
  ASSERT_EQ(tovrek_account_set_access_token(handle, account, "abc", 3), TOVREK_STATUS_OK);
  EXPECT_NE(record_of(account)->credentials, nullptr);
  ASSERT_EQ(tovrek_account_set_access_token(handle, account, nullptr, 0), TOVREK_STATUS_OK);
  EXPECT_EQ(record_of(account)->credentials, nullptr);
}

TEST_F(AccountExportsTest, QueriesOfAnAccountThatHasNotRegistered) {
  TovrekHandle account = add(base());
  // Both start at 7 so that the zeros expected below must have been written by the call.
  uint32_t has_value = 7;
  uint64_t ms = 7;
  EXPECT_EQ(tovrek_account_time_to_ready(handle, account, &has_value, &ms), TOVREK_STATUS_OK);
  EXPECT_EQ(has_value, 0u);
  EXPECT_EQ(ms, 0u);
  EXPECT_EQ(tovrek_account_time_to_ready(handle, account, nullptr, &ms), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_has_value or out_ms is null");

  TovrekPushEcho echo{};
  echo.size = sizeof echo;
  // A marker: the refusal must leave the caller's struct as it was, so 5 has to survive the call.
  echo.accepted = 5;
  EXPECT_EQ(tovrek_account_push_echo(handle, account, &echo), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(echo.accepted, 5u);
  // One byte short of the 24 the build needs.
  echo.size = 23;
  EXPECT_EQ(tovrek_account_push_echo(handle, account, &echo), TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_push_echo says it is 23 bytes and this build needs at least 24");

  std::vector<uint8_t> freeze(64);
  size_t len = 0;
  // The buffer is null too, yet the answer is about the missing registration.
  EXPECT_EQ(tovrek_account_freeze(handle, account, nullptr, 5, &len, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "this account has no registration worth writing down: it has never registered, it never will, or the "
            "binding it had is gone");
  // freeze serves only as a pointer that is not null, which separates the empty snapshot here from
  // the null one below; each has its own message.
  EXPECT_EQ(tovrek_account_thaw(handle, account, freeze.data(), 0, 0, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "snapshot is empty, and there is nothing in no bytes to restore");
  EXPECT_EQ(tovrek_account_thaw(handle, account, nullptr, 3, 0, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "snapshot is null and says it is 3 bytes long");
}

TEST_F(AccountExportsTest, TheBuildSaysItRegisters) {
  TovrekCapabilities capabilities{};
  // The caller states its struct's size before the call, as with the other sized structs here.
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  EXPECT_NE(capabilities.features & TOVREK_FEATURE_REGISTRATION, 0u);
}

}  // namespace
}  // namespace tovrek::ffi
