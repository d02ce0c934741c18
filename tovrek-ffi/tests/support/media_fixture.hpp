#pragma once
// A stack whose engine runs the media of calls filed straight into its
// tables: each call's session is negotiated from two descriptions as the
// engine would, so two calls of one stack can face each other on loopback
// addresses, and the media exports reach them through their handles.
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "testing/tone.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::ffi::testing {

// One packet buffer of the size the poll exports want, with a destination.
struct MediaPacketBuffers {
  MediaPacketBuffers() {
    packet.size = sizeof(TovrekMediaPacket);
    packet.data = data.data();
    packet.capacity = data.size();
    packet.destination = destination.data();
    packet.destination_capacity = destination.size();
  }
  MediaPacketBuffers(const MediaPacketBuffers&) = delete;
  MediaPacketBuffers& operator=(const MediaPacketBuffers&) = delete;
  std::string where() const { return std::string(destination.data(), packet.destination_len); }
  std::vector<uint8_t> bytes() const { return {data.begin(), data.begin() + static_cast<ptrdiff_t>(packet.len)}; }

  std::array<uint8_t, TOVREK_MEDIA_PACKET_BYTES> data{};
  std::array<char, TOVREK_ADDRESS_BYTES> destination{};
  TovrekMediaPacket packet{};
};

// One path record with both address buffers, as the path exports want them.
struct PathCandidateBuffers {
  PathCandidateBuffers() {
    record.size = sizeof record;
    record.local = local.data();
    record.local_capacity = local.size();
    record.remote = remote.data();
    record.remote_capacity = remote.size();
  }
  PathCandidateBuffers(const PathCandidateBuffers&) = delete;
  PathCandidateBuffers& operator=(const PathCandidateBuffers&) = delete;
  std::string local_text() const { return std::string(local.data(), record.local_len); }
  std::string remote_text() const { return std::string(remote.data(), record.remote_len); }

  std::array<char, TOVREK_ADDRESS_BYTES> local{};
  std::array<char, TOVREK_ADDRESS_BYTES> remote{};
  TovrekPathCandidate record{};
};

// Two SDES master keys and salts, one for each end of a call.
inline constexpr std::string_view kMediaSdesKeyA = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
inline constexpr std::string_view kMediaSdesKeyB = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";

// The tone the calls' pumps capture, and its share of a frame.
using tovrek::testing::media_sine;
using tovrek::testing::media_tone_share;

class MediaStackFixture : public StackFixture {
 protected:
  // A call `id` between 127.0.0.1:`port` and 127.0.0.1:`peer_port`, its
  // session negotiated from `ours` and `theirs` (the m= line from the
  // transport on); gives the call's handle.
  TovrekHandle add_media_call(uint32_t id, uint16_t port, uint16_t peer_port, const std::string& ours,
                              const std::string& theirs) {
    auto call = file_media_call(*stack, id, port, peer_port, ours, theirs);
    EXPECT_TRUE(call) << "call " << id << " has no media";
    return call.value_or(TOVREK_HANDLE_NONE);
  }

  TovrekHandle media_of(TovrekHandle call) {
    TovrekHandle media = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_call_media(handle, call, &media), TOVREK_STATUS_OK) << last_error_text();
    minted.push_back(media);
    return media;
  }

  std::shared_ptr<session::SharedMediaSession> session_of(uint32_t id) {
    auto guard = stack->stack_mutex().try_lock();
    return engine::media_sessions_get(tovrek::stack::StackInternals::engine(stack->inner().stack), id).lock();
  }

  // What the engine does at the call's end: the session leaves the map.
  void end_media(uint32_t id) {
    auto guard = stack->stack_mutex().try_lock();
    tovrek::stack::StackInternals::engine(stack->inner().stack).media.media_sessions.erase(id);
  }

  void TearDown() override {
    for (TovrekHandle media : minted) tovrek_media_release(media);
    StackFixture::TearDown();
  }

  std::vector<TovrekHandle> minted;
};

}  // namespace tovrek::ffi::testing
