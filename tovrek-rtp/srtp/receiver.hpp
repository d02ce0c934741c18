#pragma once
// The receiving side of SRTP and SRTCP for one direction: per-source replay
// windows and rollover counters (8 sources of each kind kept, the highest
// index of evicted ones remembered in a 32-slot table), key lifetimes, and
// key re-derivation only after a packet has authenticated.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/result.hpp"
#include "tovrek-rtp/srtp/context.hpp"
#include "tovrek-rtp/srtp/error.hpp"

namespace tovrek::rtp {

__extension__ typedef unsigned __int128 ReplayBits;

inline constexpr size_t kReplayWindow = 128;
inline constexpr size_t kCachedSources = 8;
inline constexpr size_t kSsrcTableSlots = 32;

// The highest index of sources no longer cached.
class SsrcTable {
 public:
  std::optional<uint64_t> find(uint32_t ssrc) const;
  void update(uint32_t ssrc, uint64_t value);

 private:
  struct Slot {
    bool used = false;
    uint32_t ssrc = 0;
    uint64_t value = 0;
  };
  std::array<Slot, kSsrcTableSlots> slots_{};
  size_t cursor_ = 0;
};

// One source's receive state. SRTCP leaves the sequence and ROC unused.
struct SrtpReceiveState {
  bool used = false;
  uint32_t ssrc = 0;
  ReplayBits window = 0;  // bit k: index highest - k was accepted
  uint64_t highest = 0;
  bool has_window = false;
  bool has_sequence = false;
  uint16_t last_sequence = 0;
  uint32_t roc = 0;
  uint64_t last_use = 0;
};

class SrtpReceiver {
 public:
  SrtpReceiver(SrtpParams params, SrtpMasterKey master);

  // Checks and decrypts the packet in place; answers the clear length at its start.
  Result<size_t, SrtpError> unprotect_rtp(std::span<uint8_t> packet);
  Result<size_t, SrtpError> unprotect_rtcp(std::span<uint8_t> packet);

  // New keys and parameters in place; per-source states, tables and counts continue.
  void rekey_in_place(SrtpParams params, SrtpMasterKey master);

  const SrtpContext& context() const { return context_; }
  uint64_t rtp_received() const { return rtp_received_; }
  uint64_t rtcp_received() const { return rtcp_received_; }

 private:
  using States = std::array<SrtpReceiveState, kCachedSources>;
  // The state of a source: cached, rebuilt from the table, or new.
  static SrtpReceiveState lookup(const States& states, const SsrcTable& table, uint32_t ssrc, bool rtp);
  void store(States& states, SsrcTable& table, const SrtpReceiveState& state);
  static bool replayed(const SrtpReceiveState& state, uint64_t index);
  static void accept(SrtpReceiveState& state, uint64_t index);

  // What every RTP packet reads comes first, on the context's first line;
  // the SRTCP count fills the word between the context and the states.
  uint64_t rtp_received_ = 0;
  uint64_t clock_ = 0;  // orders last use
  SrtpContext context_;
  uint64_t rtcp_received_ = 0;
  States rtp_states_{};
  States rtcp_states_{};
  SsrcTable rtp_table_;
  SsrcTable rtcp_table_;
};

}  // namespace tovrek::rtp
