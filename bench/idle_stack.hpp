#pragma once
// A stack set up through the exports for the benchmarks of what idle state
// costs: accounts that never register and subscriptions waiting for their
// answers, their requests sent to a port no one answers, on a clock that
// stands still at `now_ms`, so nothing set up falls due.
#include <cstdlib>
#include <string>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace tovrek::bench {

inline void ignore_idle_event(const TovrekEvent*, void*) {}

struct IdleStack {
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  uint64_t now_ms;

  explicit IdleStack(uint64_t now) : now_ms(now) {
    TovrekStackConfig config = ffi::testing::stack_test_config(ignore_idle_event, nullptr);
    if (tovrek_stack_create(&config, &handle) != TOVREK_STATUS_OK) std::abort();
    poll();
  }
  ~IdleStack() { tovrek_stack_destroy(handle); }
  IdleStack(const IdleStack&) = delete;
  IdleStack& operator=(const IdleStack&) = delete;

  TovrekHandle add_account(size_t i) {
    const std::string aor = "sip:agent" + std::to_string(i) + "@127.0.0.1";
    const std::string contact = "sip:agent" + std::to_string(i) + "@127.0.0.1:5060";
    const std::string proxy = "127.0.0.1:9";
    TovrekAccountConfig a{};
    a.size = sizeof a;
    a.aor = aor.data();
    a.aor_len = aor.size();
    a.contact = contact.data();
    a.contact_len = contact.size();
    a.registrar_address = proxy.data();
    a.registrar_address_len = proxy.size();
    TovrekHandle account = TOVREK_HANDLE_NONE;
    if (tovrek_account_add(handle, &a, &account) != TOVREK_STATUS_OK) std::abort();
    return account;
  }
  void subscribe(TovrekHandle account, size_t i) {
    const std::string target = "sip:watched" + std::to_string(i) + "@127.0.0.1";
    const std::string package = "presence";
    TovrekSubscribeConfig s{};
    s.size = sizeof s;
    s.target = target.data();
    s.target_len = target.size();
    s.package = package.data();
    s.package_len = package.size();
    TovrekHandle subscription = TOVREK_HANDLE_NONE;
    if (tovrek_account_subscribe(handle, account, &s, &subscription, now_ms) != TOVREK_STATUS_OK) std::abort();
  }
  void poll() {
    TovrekPollResult result{};
    result.size = sizeof result;
    if (tovrek_stack_poll(handle, now_ms, &result) != TOVREK_STATUS_OK) std::abort();
  }
};

}  // namespace tovrek::bench
