// The engine's part of the state text: its sections and rows, the counters
// line, the pseudonyms it always writes, the busy session it never waits
// for, and the cut to the caller's budget.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/records.hpp"
#include "tovrek/stack/state_text.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {
using tovrek::ua::testing::AgentInternals;

using session::MediaSession;
using session::SharedMediaSession;

namespace {

using tovrek::stack::cut_state_text;
using tovrek::stack::engine_state_text;
using tovrek::stack::state_text_items;

// Must exceed the longest text built with the default, since those tests compare sections or whole
// texts that may not be cut.
constexpr size_t kBudget = 16383;

class StateTextTest : public EngineTest {
 protected:
  // Makes a new redactor on each call. The key is the same each time, so an address gets the same
  // pseudonym in every text, in pseudonym() and in the log.
  std::string text(std::string_view stack_text = "", size_t budget = kBudget) {
    diag::Redactor redactor(log_key());
    return engine_state_text(state_text_items(engine, agent, now), stack_text, redactor, budget);
  }

  // The address must parse, because the result is dereferenced unchecked. The account is only
  // added, never registered, which is why its row reads "not registering".
  ua::AccountId add_account(std::string_view aor) {
    return agent.add_account(ua::AccountConfig(*core::Uri::parse(aor), *core::Uri::parse("sip:contact@192.0.2.1:5060")));
  }

  // Puts a record straight into the agent's call table, without signalling, so a test can pick the
  // state. The returned handle is the number shown in the call's row.
  ua::CallHandle add_call(ua::CallState state) {
    ua::CallRecord record;
    record.state = state;
    auto ctx = agent.context();
    return AgentInternals::calls(agent).insert_call(ctx, std::move(record));
  }

  // The pseudonym a log line of this stack shows for `ip`.
  static std::string pseudonym(std::string_view ip) {
    diag::Redactor redactor(log_key());
    return redactor.pseudonymize_ip(*IpAddress::parse(ip));
  }

  // The section of `all` that starts at "NAME: ".
  static std::string section(const std::string& all, std::string_view name) {
    const size_t at = all.find(std::string(name) + ": ");
    if (at == std::string::npos) return {};
    size_t end = at;
    // Each round moves end past the next newline and goes on while the following line is indented,
    // as rows are. In "accounts: 1\n  account 0: x\ncalls: 0\n" it stops at the "c" of calls. This
    // relies on the section ending in a newline.
    do {
      end = all.find('\n', end) + 1;
    } while (end < all.size() && all[end] == ' ');
    return all.substr(at, end - at);
  }
};

TEST_F(StateTextTest, AFreshStackShowsEmptySectionsAndZeroCounters) {
  // Compares the whole text, so it also fixes the order of the sections and counters and the final
  // newline.
  EXPECT_EQ(text(),
            "tovrek engine state\naccounts: 0\ncalls: 0\nmedia sessions: 0\ncounters: registrations attempted 0, "
            "succeeded 0, failed 0 (rejected 0, bad credentials 0, unreachable 0, redirected 0); calls ended 0 (local "
            "hangup 0, remote hangup 0, refused 0, cancelled 0, unreachable 0, fork lost 0, abandoned 0, expired 0); "
            "media gaps 0; jitter buffer events 0; stream transport wanted 0; active calls 0\n");
}

TEST_F(StateTextTest, ASectionShowsAtMost32Rows) {
  for (int i = 0; i < 32; ++i) add_account("sip:user" + std::to_string(i) + "@example.com");
  const std::string at_32 = section(text(), "accounts");
  EXPECT_TRUE(at_32.starts_with("accounts: 32\n  account 0: not registering, sip:")) << at_32;
  EXPECT_NE(at_32.find("\n  account 31: not registering, sip:"), std::string::npos);
  // Exactly 32 rows fit, so no remainder line may appear yet.
  EXPECT_EQ(at_32.find("more"), std::string::npos);

  add_account("sip:user32@example.com");
  const std::string at_33 = section(text(), "accounts");
  EXPECT_TRUE(at_33.starts_with("accounts: 33\n")) << at_33;
  EXPECT_EQ(at_33.find("account 32:"), std::string::npos);
  // The header counts all 33 accounts while the rows stop at number 31. The text after the last
  // "sip:" of the earlier section is reused here, so that row must also be unchanged.
  EXPECT_TRUE(at_33.ends_with("\n  account 31: not registering, sip:" + at_32.substr(at_32.rfind("sip:") + 4) +
                              "  ... and 1 more\n"))
      << at_33;
}

TEST_F(StateTextTest, TheAddressOfRecordShowsTheLogsPseudonym) {
  add_account("sip:alice@example.com");
  auto sink = std::make_shared<KeepingSink>();
  auto pseudonym_log = kept_log(sink, kLogInfo);
  // Sends the same address through a log to learn its pseudonym there, so the test needs no fixed
  // value.
  pseudonym_log->emit(kLogInfo, "registration", now, [] { return std::string("for sip:alice@example.com"); });
  const std::vector<std::string> lines = drained(*pseudonym_log, *sink);
  ASSERT_EQ(lines.size(), 1u);
  const std::string logged = lines[0].substr(std::string_view("for ").size());

  const std::string rows = section(text(), "accounts");
  EXPECT_EQ(rows, "accounts: 1\n  account 0: not registering, " + logged + "\n");
  // Skips the 4 characters of "sip:" and stops before the "@": with the "@" at index 20, the user
  // part has 16 characters.
  const std::string user = logged.substr(4, logged.find('@') - 4);
  EXPECT_EQ(user.size(), 16u) << logged;
  EXPECT_EQ(user.find_first_not_of("0123456789abcdef"), std::string::npos) << logged;
  EXPECT_TRUE(logged.ends_with("@example.com")) << "a host name stays";
}

TEST_F(StateTextTest, CallsShowTheirStateAndTheMediaAddressTheStackRuns) {
  // Gets no media session, so its row must end after the state.
  const ua::CallHandle app_media = add_call(ua::CallState::Ringing);
  const ua::CallHandle stack_media = add_call(ua::CallState::EarlyMedia);
  add_session(stack_media);  // its media address is 192.0.2.10:4000
  EXPECT_EQ(section(text(), "calls"), fmt::format("calls: 2\n  call {}: ringing\n  call {}: early media, media at "
                                                  "{}:4000\n",
                                                  app_media, stack_media, pseudonym("192.0.2.10")));
}

TEST_F(StateTextTest, ASessionHeldByAnotherThreadIsBusyAndNotWaitedFor) {
  // No call record is added for call 3, so the row comes from the session alone.
  SharedMediaSession& shared = add_session(3);
  const std::string free_row =
      fmt::format("media sessions: 1\n  call 3: PCMU to {}:5000, sent 0, received 0, lost 0\n", pseudonym("198.51.100.7"));
  EXPECT_EQ(section(text(), "media sessions"), free_row);

  // The first promise reports that the other thread has the lock, the second keeps it there until
  // the text is built. Without them the text could be written before the lock is taken or after it
  // is released.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    MediaSession::Guard guard = MediaSession::lock(shared);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Had the text waited for the lock, this call would never return, because release is set only
  // after it.
  const std::string busy = section(text(), "media sessions");
  release.set_value();
  // Joining makes sure the guard is gone before the last check expects the normal row again.
  holder.join();
  EXPECT_EQ(busy, "media sessions: 1\n  call 3: busy on another thread, not waited for\n");
  EXPECT_EQ(section(text(), "media sessions"), free_row);
}

TEST_F(StateTextTest, APoisonedSessionIsBusyAndOneWithoutAPeerAddressSaysSo) {
  SharedMediaSession& poisoned = add_session(3);
  // The exception leaves the block while the guard is alive, and that poisons the session. The
  // handler is empty because nothing else about the exception matters.
  try {
    MediaSession::Guard guard = MediaSession::lock(poisoned);
    throw std::runtime_error("a failure while the session was locked");
  } catch (const std::runtime_error&) {
  }
  SharedMediaSession& waiting = add_session(4);
  {
    // The inner block ends the guard before text() runs; otherwise this session would show as busy
    // too.
    MediaSession::Guard s = MediaSession::lock(waiting);
    // A port without a real address does not count as a peer, so the row must not print port 9.
    s->negotiated.remote_address = SocketAddress(IpAddress::v4_unspecified(), 9);
    s->counters.packets_sent = 12;
  }
  EXPECT_EQ(section(text(), "media sessions"),
            "media sessions: 2\n  call 3: busy on another thread, not waited for\n"
            "  call 4: PCMU with no remote address yet, sent 12, received 0, lost 0\n");
}

TEST_F(StateTextTest, FailedAndEndedAreTheSumsOfTheirDetails) {
  HealthCounters& c = engine.counters;
  c.registrations_attempted = 9;
  c.registrations_succeeded = 4;
  // The failed total wraps around: the largest 64-bit value plus 2 gives 1, as expected below,
  // while the detail is printed in full.
  c.registrations_failed_rejected = UINT64_MAX;
  c.registrations_failed_bad_credentials = 2;
  // 1, 2 and 4 add up to 7, and no other subset of them does, so a detail left out of the sum
  // would show.
  c.calls_ended_local_hangup = 1;
  c.calls_ended_refused = 2;
  c.calls_ended_expired = 4;
  c.media_gaps = 5;
  c.active_calls = 1;
  const std::string all = text();
  EXPECT_NE(all.find("counters: registrations attempted 9, succeeded 4, failed 1 (rejected 18446744073709551615, bad "
                     "credentials 2, unreachable 0, redirected 0); calls ended 7 (local hangup 1, remote hangup 0, "
                     "refused 2, cancelled 0, unreachable 0, fork lost 0, abandoned 0, expired 4); media gaps 5; "
                     "jitter buffer events 0; stream transport wanted 0; active calls 1\n"),
            std::string::npos)
      << all;
}

TEST_F(StateTextTest, TheStacksSectionsFollowRedacted) {
  const std::string all = text("transports: 1\n  udp 192.0.2.1:5060\n");
  // The caller's text goes after the counters line and through the same redaction, which leaves
  // the port readable.
  EXPECT_TRUE(all.ends_with("active calls 0\ntransports: 1\n  udp " + pseudonym("192.0.2.1") + ":5060\n")) << all;
}

TEST_F(StateTextTest, ALongTextIsCutWithinTheBudget) {
  for (int i = 0; i < 40; ++i) add_account("sip:user" + std::to_string(i) + "@example.com");
  const std::string whole = text();
  // The marker "\n[truncated]\n" takes 13 bytes. One byte below the full size is the largest
  // budget that has to cut, 14 leaves room for one character, and 13 for the marker alone.
  for (size_t budget : {whole.size() - 1, size_t{200}, size_t{14}, size_t{13}}) {
    const std::string cut = text("", budget);
    EXPECT_EQ(cut.size(), budget);
    EXPECT_TRUE(cut.ends_with("\n[truncated]\n"));
    // What stands before the marker must be the unchanged start of the full text.
    EXPECT_EQ(cut.substr(0, budget - 13), whole.substr(0, budget - 13));
  }
  // With no room even for the marker, the result is empty rather than a partial marker.
  EXPECT_EQ(text("", 12), "");
  EXPECT_EQ(text("", whole.size()), whole);
}

TEST(StateTextCut, AMultiByteCharacterAtTheCutIsDroppedWhole) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const std::string text = "ab" + euro + "cdefghijklmnopqrstuvwxyz";
  struct Case {
    // Written as 13 plus the bytes left for text. The euro sign fills bytes 2 to 4, so 3 or 4
    // bytes would split it and the cut falls back to 2, while 5 bytes keep it whole.
    size_t budget;
    std::string cut;
  } cases[] = {
      {13 + 2, "ab\n[truncated]\n"},
      {13 + 3, "ab\n[truncated]\n"},
      {13 + 4, "ab\n[truncated]\n"},
      {13 + 5, "ab" + euro + "\n[truncated]\n"},
      {13 + 1, "a\n[truncated]\n"},
      {13, "\n[truncated]\n"},
      {5, ""},
      {text.size(), text},
  };
  for (const Case& c : cases) {
    const std::string cut = cut_state_text(text, c.budget);
    EXPECT_EQ(cut, c.cut) << c.budget;
    // Dropping a split character can leave the result shorter than the budget, but never longer.
    EXPECT_LE(cut.size(), c.budget);
  }
  // 18 bytes do not fit in 15, and the 2 bytes left beside the marker cannot hold one character,
  // so only the marker remains.
  EXPECT_EQ(cut_state_text(euro + euro + euro + euro + euro + euro, 13 + 2), "\n[truncated]\n");
}

}  // namespace
}  // namespace tovrek::engine::testing
