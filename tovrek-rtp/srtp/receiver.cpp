#include "tovrek-rtp/srtp/receiver.hpp"

#include "tovrek-rtp/srtp/transform.hpp"

namespace tovrek::rtp {

namespace {

using K = SrtpError::Kind;
constexpr uint64_t kMaxIndex = (uint64_t{1} << 48) - 1;

}  // namespace

std::optional<uint64_t> SsrcTable::find(uint32_t ssrc) const {
  for (const Slot& slot : slots_)
    if (slot.used && slot.ssrc == ssrc) return slot.value;
  return std::nullopt;
}

void SsrcTable::update(uint32_t ssrc, uint64_t value) {
  for (Slot& slot : slots_) {
    if (slot.used && slot.ssrc == ssrc) {
      slot.value = value;
      return;
    }
  }
  slots_[cursor_] = {true, ssrc, value};
  cursor_ = (cursor_ + 1) % kSsrcTableSlots;
}

SrtpReceiver::SrtpReceiver(SrtpParams params, SrtpMasterKey master) : context_(params, std::move(master)) {}

void SrtpReceiver::rekey_in_place(SrtpParams params, SrtpMasterKey master) {
  context_.params_ = params;
  context_.keys_ = SrtpKeys(params.suite, params.kdr, std::move(master));
}

SrtpReceiveState SrtpReceiver::lookup(const States& states, const SsrcTable& table, uint32_t ssrc, bool rtp) {
  for (const SrtpReceiveState& state : states)
    if (state.used && state.ssrc == ssrc) return state;
  SrtpReceiveState state;
  state.used = true;
  state.ssrc = ssrc;
  if (auto v = table.find(ssrc)) {
    // A source seen before: everything at or below its highest index counts as received.
    state.highest = *v;
    state.has_window = true;
    state.window = ~ReplayBits{0};
    if (rtp) {
      state.roc = *v > kMaxIndex ? 0xFFFFFFFFu : static_cast<uint32_t>(*v >> 16);
      state.last_sequence = static_cast<uint16_t>(*v);
      state.has_sequence = true;
    }
  }
  return state;
}

void SrtpReceiver::store(States& states, SsrcTable& table, const SrtpReceiveState& state) {
  // A source has one entry at most, so the walk stops at it: the states
  // behind it stay out of the cache.
  SrtpReceiveState* place = nullptr;
  for (SrtpReceiveState& s : states)
    if (s.used && s.ssrc == state.ssrc) {
      place = &s;
      break;
    }
  if (!place)
    for (SrtpReceiveState& s : states)
      if (!place && !s.used) place = &s;
  if (!place) {
    place = &states[0];
    for (SrtpReceiveState& s : states)
      if (s.last_use < place->last_use) place = &s;
    if (place->has_window) table.update(place->ssrc, place->highest);
  }
  *place = state;
  place->last_use = ++clock_;
}

bool SrtpReceiver::replayed(const SrtpReceiveState& state, uint64_t index) {
  if (!state.has_window || index > state.highest) return false;
  const uint64_t distance = state.highest - index;
  return distance >= kReplayWindow || ((state.window >> distance) & 1) != 0;
}

void SrtpReceiver::accept(SrtpReceiveState& state, uint64_t index) {
  if (!state.has_window) {
    state.has_window = true;
    state.highest = index;
    state.window = 1;
  } else if (index > state.highest) {
    const uint64_t distance = index - state.highest;
    state.window = distance >= kReplayWindow ? 0 : state.window << distance;
    state.window |= 1;
    state.highest = index;
  } else {
    state.window |= ReplayBits{1} << (state.highest - index);
  }
}

Result<size_t, SrtpError> SrtpReceiver::unprotect_rtp(std::span<uint8_t> packet) {
  // What a packet surely reads, asked for at once: the keys and cipher, and
  // the first source's state, where a stream's one source sits.
  context_.prefetch_rtp();
  __builtin_prefetch(&rtp_states_[0]);
  __builtin_prefetch(reinterpret_cast<const char*>(&rtp_states_[0]) + sizeof(SrtpReceiveState) - 1);
  const SrtpParams& params = context_.params_;
  if (!context_.keys_.valid()) return make_unexpected(SrtpError::of(K::NoKeys));
  if (rtp_received_ >= srtp_packet_limit(params.lifetime, kSrtpMaxPackets))
    return make_unexpected(SrtpError::of(K::KeyLifetimeReached));
  const size_t trailer = srtp_overhead(params);
  if (packet.size() <= trailer) return make_unexpected(SrtpError::bad_length(packet.size()));
  const auto header_len = srtp_header_length(ByteSpan(packet.data(), packet.size() - trailer));
  if (!header_len) return make_unexpected(SrtpError::of(K::Malformed));

  const uint32_t ssrc = load_be32(packet.data() + 8);
  const uint16_t seq = load_be16(packet.data() + 2);
  SrtpReceiveState state = lookup(rtp_states_, rtp_table_, ssrc, true);

  // The rollover counter estimate of RFC 3711 appendix A, as a signed step.
  const uint32_t r = state.roc;
  const uint16_t s_l = state.has_sequence ? state.last_sequence : seq;
  int step = 0;
  if (s_l < 32768) {
    if (seq > s_l && seq - s_l > 32768) step = -1;
  } else if (s_l - 32768 > seq) {
    step = 1;
  }
  // A counter that would step below 0 or past 2^32 - 1 names no index this
  // source can have sent: such a packet is older than the stream itself.
  if ((step < 0 && r == 0) || (step > 0 && r == 0xFFFFFFFFu)) return make_unexpected(SrtpError::of(K::Replayed));
  const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(r) + step);
  const uint64_t index = uint64_t{v} << 16 | seq;
  if (replayed(state, index)) return make_unexpected(SrtpError::of(K::Replayed));

  std::optional<SrtpCipher> fresh;
  SrtpCipher* cipher = context_.keys_.rtp_for(index, fresh);
  if (!cipher) return make_unexpected(SrtpError::of(K::NoKeys));
  auto opened = open_rtp(*cipher, params, packet, *header_len, v);
  if (!opened) return opened;  // keys derived for it are dropped, and wipe themselves
  context_.keys_.commit_rtp(index, fresh);

  if (step > 0) {
    state.roc = v;
    state.last_sequence = seq;
  } else if (step == 0) {
    if (!state.has_sequence || seq > state.last_sequence) state.last_sequence = seq;
  }
  if (step >= 0) state.has_sequence = true;
  accept(state, index);
  store(rtp_states_, rtp_table_, state);
  ++rtp_received_;
  return opened;
}

Result<size_t, SrtpError> SrtpReceiver::unprotect_rtcp(std::span<uint8_t> packet) {
  const SrtpParams& params = context_.params_;
  if (!context_.keys_.valid()) return make_unexpected(SrtpError::of(K::NoKeys));
  if (rtcp_received_ >= srtp_packet_limit(params.lifetime, kSrtcpMaxPackets))
    return make_unexpected(SrtpError::of(K::KeyLifetimeReached));
  auto layout = srtcp_layout(params, packet);
  if (!layout) return make_unexpected(layout.error());
  const uint32_t ssrc = load_be32(packet.data() + 4);
  SrtpReceiveState state = lookup(rtcp_states_, rtcp_table_, ssrc, false);
  if (replayed(state, layout->index)) return make_unexpected(SrtpError::of(K::Replayed));
  std::optional<SrtpCipher> fresh;
  SrtpCipher* cipher = context_.keys_.rtcp_for(layout->index, fresh);
  if (!cipher) return make_unexpected(SrtpError::of(K::NoKeys));
  auto opened = open_rtcp(*cipher, params, packet, *layout);
  if (!opened) return opened;
  context_.keys_.commit_rtcp(layout->index, fresh);
  accept(state, layout->index);
  store(rtcp_states_, rtcp_table_, state);
  ++rtcp_received_;
  return opened;
}

}  // namespace tovrek::rtp
