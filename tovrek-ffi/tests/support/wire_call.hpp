#pragma once
// Two stacks on the wire, through tovrek.h alone: one places a call with a
// media address, the other answers with one. The answering stack has seeds
// of its own.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testing/stacks/stack_pair.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace tovrek::ffi::testing {

using tovrek::testing::AbiSide;
using tovrek::testing::HostEvent;
using tovrek::testing::MediaLeg;
using tovrek::testing::PathConditions;
using tovrek::testing::StackPair;

// The two hosts: signalling on 5060, a call's media on 40000.
inline const SocketAddress kCallerSignalling = *SocketAddress::parse("198.51.100.1:5060");
inline const SocketAddress kAnswererSignalling = *SocketAddress::parse("198.51.100.2:5060");
inline const SocketAddress kCallerMedia = *SocketAddress::parse("198.51.100.1:40000");
inline const SocketAddress kAnswererMedia = *SocketAddress::parse("198.51.100.2:40000");

// What the call is placed and answered with, and what the wire does.
struct WireCallSetup {
  std::string codecs = "PCMU";           // the caller's offer, in order
  std::string answerer_codecs = "PCMU";  // the answering stack's codecs, in order
  TovrekSrtp srtp = TOVREK_SRTP_NOT_OFFERED;  // the call's and the answering stack's
  TovrekIce ice = TOVREK_ICE_DEFAULT;         // the call's and the answering stack's
  TovrekToggle feedback = TOVREK_TOGGLE_DEFAULT;  // RTCP feedback asked for by both ends
  uint64_t t1_ms = 4000, t2_ms = 8000;   // the transaction timers of both stacks
  PathConditions caller_to_answerer, answerer_to_caller;
  uint64_t seed = 1;
  bool playing = true;  // the legs' pumps run from the media's start
};

inline AbiSide::Setup wire_caller_setup(const WireCallSetup& s) {
  AbiSide::Setup setup{stack_test_config(nullptr, nullptr), kCallerSignalling};
  setup.config.timer_t1_ms = s.t1_ms;
  setup.config.timer_t2_ms = s.t2_ms;
  return setup;
}

inline AbiSide::Setup wire_answerer_setup(const WireCallSetup& s) {
  static const std::array<uint8_t, 32> entropy{201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211,
                                               212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222,
                                               223, 224, 225, 226, 227, 228, 229, 230, 231, 232};
  static const std::array<uint8_t, 32> media_seed{51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66,
                                                  67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82};
  AbiSide::Setup setup{stack_test_config(nullptr, nullptr), kAnswererSignalling};
  setup.config.timer_t1_ms = s.t1_ms;
  setup.config.timer_t2_ms = s.t2_ms;
  setup.config.codecs = s.answerer_codecs.data();
  setup.config.codecs_len = s.answerer_codecs.size();
  setup.config.srtp = s.srtp;
  setup.config.ice = s.ice;
  setup.config.entropy = entropy.data();
  setup.config.entropy_len = entropy.size();
  setup.config.media_seed = media_seed.data();
  setup.config.media_seed_len = media_seed.size();
  return setup;
}

class WireCall {
 public:
  explicit WireCall(WireCallSetup s)
      : setup(std::move(s)),
        pair(wire_caller_setup(setup), wire_answerer_setup(setup), setup.caller_to_answerer, setup.answerer_to_caller,
             setup.seed) {}

  AbiSide& caller() { return pair.a; }
  AbiSide& answerer() { return pair.b; }

  // Places the call from kCallerMedia and answers it at kAnswererMedia; true
  // once both ends have confirmed it and its media started at both (false
  // as soon as its media failed at either), within `limit_ms`.
  bool place(uint64_t limit_ms = 30000) { return offer(limit_ms) && answer(limit_ms); }

  // The first half: the call placed and offered at the far end.
  bool offer(uint64_t limit_ms = 30000) {
    const std::string destination = to_string(kAnswererSignalling);
    const std::string contact = "sip:alice@" + to_string(kCallerSignalling);
    const std::string aor = "sip:alice@" + to_string(kCallerSignalling.ip());
    TovrekAccountConfig account{};
    account.size = sizeof account;
    account.aor = aor.data();
    account.aor_len = aor.size();
    account.contact = contact.data();
    account.contact_len = contact.size();
    account.registrar_address = destination.data();
    account.registrar_address_len = destination.size();
    account_handle = caller().add_account(account);

    const std::string target = "sip:bob@" + destination;
    const std::string media = to_string(kCallerMedia);
    TovrekCallConfig call{};
    call.size = sizeof call;
    call.target = target.data();
    call.target_len = target.size();
    call.destination = destination.data();
    call.destination_len = destination.size();
    call.media_address = media.data();
    call.media_address_len = media.size();
    call.codecs = setup.codecs.data();
    call.codecs_len = setup.codecs.size();
    call.srtp = setup.srtp;
    call.ice = setup.ice;
    call.feedback = setup.feedback;
    placed = caller().place(account_handle, call, pair.now_ms);
    if (placed == TOVREK_HANDLE_NONE) return false;
    caller_leg().playing = setup.playing;
    return pair.run_until([&] { return !answerer().events_of(TOVREK_EVENT_KIND_INCOMING_CALL).empty(); }, limit_ms) &&
           (incoming = answerer().events_of(TOVREK_EVENT_KIND_INCOMING_CALL).front().call) != TOVREK_HANDLE_NONE;
  }

  // The second half: answered with kAnswererMedia, confirmed and started.
  bool answer(uint64_t limit_ms = 30000) {
    if (setup.feedback == TOVREK_TOGGLE_DEFAULT) {
      answerer().answer_media(incoming, kAnswererMedia, pair.now_ms);
    } else {
      const std::string media = to_string(kAnswererMedia);
      TovrekCallConfig answer{};
      answer.size = sizeof answer;
      answer.media_address = media.data();
      answer.media_address_len = media.size();
      answer.feedback = setup.feedback;
      answerer().answer(incoming, answer, pair.now_ms);
    }
    answerer_leg().playing = setup.playing;
    return pair.run_until([&] { return failed() || confirmed(); }, limit_ms) && !failed();
  }

  bool failed() const {
    return !pair.a.events_of(TOVREK_EVENT_KIND_MEDIA_FAILED).empty() ||
           !pair.b.events_of(TOVREK_EVENT_KIND_MEDIA_FAILED).empty();
  }
  bool confirmed() const {
    for (const AbiSide* s : {&pair.a, &pair.b})
      if (s->events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).empty() || s->events_of(TOVREK_EVENT_KIND_MEDIA_STARTED).empty())
        return false;
    return true;
  }
  bool ended() const {
    return !pair.a.events_of(TOVREK_EVENT_KIND_CALL_ENDED).empty() &&
           !pair.b.events_of(TOVREK_EVENT_KIND_CALL_ENDED).empty();
  }

  MediaLeg& caller_leg() { return caller().leg(placed); }
  MediaLeg& answerer_leg() { return answerer().leg(incoming); }

  WireCallSetup setup;
  StackPair<AbiSide> pair;
  TovrekHandle account_handle = TOVREK_HANDLE_NONE;
  TovrekHandle placed = TOVREK_HANDLE_NONE;
  TovrekHandle incoming = TOVREK_HANDLE_NONE;
};

}  // namespace tovrek::ffi::testing
