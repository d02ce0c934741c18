#pragma once
// A TURN relay the stack allocated over TCP for a local socket, answered by
// a scripted server, ready to hand to a call's agent.
#include <gtest/gtest.h>

#include <optional>

#include "testing/stun_answer.hpp"
#include "tovrek/engine/turn_relays.hpp"

namespace tovrek::engine::testing {

inline std::optional<session::TurnRelayHandoff> allocated_stream_relay(const SocketAddress& server,
                                                                       const SocketAddress& local,
                                                                       crypto::Entropy& entropy, Instant now) {
  TurnRelays relays(server, SecretBytes(std::string_view("alice")), SecretBytes(std::string_view("secret")),
                    TurnTransport::Tcp, entropy);
  tovrek::testing::TurnServerAnswers answers{.realm = "tovrek.test"};
  const nat::LongTermKey key = nat::long_term_key(as_bytes("alice"), as_bytes("tovrek.test"), as_bytes("secret"),
                                                  nat::PasswordAlgorithm::Md5);
  relays.allocate(local, now);
  EXPECT_EQ(relays.stream_receive(local, answers.challenge(relays.pop_outgoing()->bytes), now), StreamTaken::Taken);
  EXPECT_EQ(relays.stream_receive(local, answers.success(relays.pop_outgoing()->bytes, key), now), StreamTaken::Taken);
  return relays.take_for_call(local);
}

}  // namespace tovrek::engine::testing
