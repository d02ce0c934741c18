// What a local conference holds now, its members and talkers, and each
// member's gains and mutes. Only the conference's own mutex is taken, so
// these work the same in either audio mode and after the stack has gone.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

// Answers the host's questions about a local conference and changes one member's gain or mute. A
// reader checks the host's pointer or record first, fills local values inside enter_conference's
// callback, and writes its answer to the host's memory only once the callback has succeeded. The
// setters share steer_member, which turns the host's direction and handle into the conference's
// own terms before the change is made. Every export enters the conference afresh, so an index or a
// count from one call may be out of date by the next.
constexpr VersionedStruct kConferenceInfo{"tovrek_local_conference_info", 56, 56};
constexpr VersionedStruct kConferenceMember{"tovrek_local_conference_member", 40, 40};
// The most a host can set, four times unity. A greater gain is lowered to this and not refused,
// which also keeps the product with kGainToQ15 far inside 32 bits: 1024 * 128 is 131072.
constexpr uint32_t kGainCap = 1024;
constexpr uint32_t kGainToQ15 = 128;  // 256 steps are unity, 32768 in the mixer

// The library counts in 64 bits and the ABI's fields hold 32. A larger count stays at 4294967295
// where a plain cast would wrap it round to a small, believable number.
uint32_t clamped(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

// The mixer's factor in the ABI's 1/256 steps: a gain set to g reads back as g.
uint32_t gain_steps(uint32_t q15) {
  // Read as signed, a factor with its top bit set is negative and comes back as 0, so the rounding
  // below sees only 0 to 2147483647.
  const auto factor = static_cast<int32_t>(q15);
  if (factor < 0) return 0;
  // Half the divisor is added to round to the nearest step: 32768 gives 8404992 / 32768, which is
  // 256. The product needs 64 bits because factor * 256 passes 32 bits from 16777216 up.
  return static_cast<uint32_t>((uint64_t(factor) * 256 + 16384) / 32768);
}

ApiError not_this_member() {
  return ApiError(TovrekStatus::WrongState, "that member is not in this conference");
}

// The host's numbers start at 1, so a direction left at 0 is refused like any other unknown number
// and never taken for input.
Result<local_conference::MixDirection, ApiError> read_direction(uint32_t direction) {
  if (direction == 1) return local_conference::MixDirection::Input;
  if (direction == 2) return local_conference::MixDirection::Output;
  return make_unexpected(
      api_error(TovrekStatus::InvalidArgument, "direction is {}; it is 1 for input or 2 for output", direction));
}

// How the conference is asked about a member: the kind and, for a call, its internal number, not
// the handle the host knows it by. For this end the number stays 0.
struct MemberRef {
  local_conference::MemberKind kind;
  uint32_t call = 0;
};

// Under the conference mutex: the conference's own handle is this end; a
// call's handle names a member only while the call is one.
Result<MemberRef, ApiError> find_member(const ApiConference& c, TovrekHandle member) {
  // Whether the conference has a local end is not asked here; the caller's next request to the
  // conference has to answer for that.
  if (member == c.handle) return MemberRef{local_conference::MemberKind::Local, 0};
  // A handle listed here does not prove membership, since the pair may belong to a call the
  // conference no longer contains. Such a pair is passed over and ends in the same WrongState as
  // an unknown handle.
  for (const auto& [call, handle] : c.member_handles)
    if (handle == member && c.conference.contains_call(call))
      return MemberRef{local_conference::MemberKind::Call, call};
  return make_unexpected(not_this_member());
}

// Gives the media layer's results the error type the exports use, so member_record can pass on a
// failure from its queries unchanged.
template <class T>
Result<T, ApiError> checked_media(Result<T, session::MediaError> r) {
  if (!r) return make_unexpected(conference_error_to_status(r.error()));
  return std::move(*r);
}

// Has to run inside enter_conference, as it asks the conference several times and the answers must
// belong together. The first query to fail ends it, so no half-filled record is returned. The
// handle is copied in as given and not compared with ref.
Result<TovrekLocalConferenceMember, ApiError> member_record(const ApiConference& c, MemberRef ref,
                                                            TovrekHandle handle) {
  const local_conference::LocalConference& conference = c.conference;
  TovrekLocalConferenceMember out{};
  out.size = sizeof out;
  out.member = handle;
  auto talking = checked_media(conference.member_talking(ref.kind, ref.call));
  if (!talking) return make_unexpected(std::move(talking.error()));
  out.talking = *talking ? 1 : 0;
  // Pairing a direction with the address of its field lets both share one body; a wrong pairing
  // here would swap the host's input and output flags.
  for (auto [direction, muted] : {std::pair{local_conference::MixDirection::Input, &out.muted_input},
                                  std::pair{local_conference::MixDirection::Output, &out.muted_output}}) {
    auto m = checked_media(conference.member_muted(ref.kind, ref.call, direction));
    if (!m) return make_unexpected(std::move(m.error()));
    *muted = *m ? 1 : 0;
  }
  for (auto [direction, gain] : {std::pair{local_conference::MixDirection::Input, &out.gain_input},
                                 std::pair{local_conference::MixDirection::Output, &out.gain_output}}) {
    auto g = checked_media(conference.member_gain(ref.kind, ref.call, direction));
    if (!g) return make_unexpected(std::move(g.error()));
    *gain = gain_steps(*g);
  }
  return out;
}

// All fields are read during one entry into the conference, so the counts and flags describe the
// same moment.
Result<void, ApiError> conference_info(TovrekHandle conference, TovrekLocalConferenceInfo* info) {
  auto checked = kConferenceInfo.checked_size(info);
  if (!checked) return make_unexpected(std::move(checked.error()));
  TovrekLocalConferenceInfo out{};
  auto read = enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    const local_conference::LocalConference& lc = c.conference;
    // members() lists the calls alone, so this end is added: three calls and a local end make 4.
    // The sum is also the number of indexes conference_member_at accepts.
    out.members = clamped(lc.members().size() + (lc.has_local() ? 1 : 0));
    out.capacity = c.capacity;
    out.talkers = clamped(lc.talkers().size());
    out.local = c.local ? 1 : 0;
    out.sample_rate = c.rate;
    out.frame_samples = clamped(c.frame_samples);
    // One optional answers both fields. A recording that has just begun gives recording 1 with
    // recorded_ms 0, so the host needs the flag to tell it from no recording.
    const std::optional<Duration> recorded = lc.recorded_ms();
    out.recording = recorded ? 1 : 0;
    out.recorded_ms = recorded ? recorded->as_millis() : 0;
    out.packets_dropped = lc.packets_dropped();
    return {};
  });
  if (!read) return read;
  return write_back_versioned(kConferenceInfo, info, out);
}

// This end, if there is one, comes first and the calls follow in the order of members().
Result<void, ApiError> conference_member_at(TovrekHandle conference, uint64_t index,
                                            TovrekLocalConferenceMember* member) {
  auto checked = kConferenceMember.checked_size(member);
  if (!checked) return make_unexpected(std::move(checked.error()));
  TovrekLocalConferenceMember out{};
  auto read = enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    const local_conference::LocalConference& lc = c.conference;
    const uint64_t local = lc.has_local() ? 1 : 0;
    const uint64_t count = lc.members().size() + local;
    // Also what keeps the subscript below in range. An empty conference has a count of 0 and
    // refuses even index 0.
    if (index >= count) {
      return make_unexpected(
          api_error(TovrekStatus::InvalidArgument, "index is {} and there are {} members", index, count));
    }
    MemberRef ref{local_conference::MemberKind::Local, 0};
    // With a local end and two calls, index 0 is this end and index 2 reads members()[1]. Without
    // a local end nothing is subtracted and index 0 reads members()[0].
    if (index >= local) ref = MemberRef{local_conference::MemberKind::Call, lc.members()[index - local].call};
    auto record = member_record(c, ref, c.member_handle(ref.kind, ref.call));
    if (!record) return make_unexpected(std::move(record.error()));
    out = *record;
    return {};
  });
  if (!read) return read;
  return write_back_versioned(kConferenceMember, member, out);
}

Result<void, ApiError> conference_talker_at(TovrekHandle conference, uint64_t index, TovrekHandle* out_member) {
  if (out_member == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_member is null"));
  TovrekHandle talker = TOVREK_HANDLE_NONE;
  auto read = enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    // Read once, so the range check and the subscript below use the same list.
    const auto talkers = c.conference.talkers();
    if (index >= talkers.size()) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument, "index is {} and {} members are talking", index,
                                       talkers.size()));
    }
    // An entry is a pair of kind and call number, the same two values a MemberRef holds.
    talker = c.member_handle(talkers[index].first, talkers[index].second);
    return {};
  });
  if (!read) return read;
  *out_member = talker;
  return {};
}

// The direction is checked before the conference is entered, so a bad direction is reported even
// if the handles are bad too. The set callable runs while the conference is held and returns a
// result whose error conference_error_to_status can translate.
template <class Set>
Result<void, ApiError> steer_member(TovrekHandle conference, TovrekHandle member, uint32_t direction, Set&& set) {
  auto dir = read_direction(direction);
  if (!dir) return make_unexpected(std::move(dir.error()));
  return enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    auto ref = find_member(c, member);
    if (!ref) return make_unexpected(std::move(ref.error()));
    auto done = set(c.conference, *ref, *dir);
    if (!done) return make_unexpected(conference_error_to_status(done.error()));
    return {};
  });
}

Result<void, ApiError> set_member_gain(TovrekHandle conference, TovrekHandle member, uint32_t direction,
                                       uint32_t gain) {
  // Capped first, then scaled: 256 becomes 32768, and 5000 becomes 131072, the same as 1024.
  const uint32_t q15 = std::min(gain, kGainCap) * kGainToQ15;
  return steer_member(conference, member, direction,
                      [&](local_conference::LocalConference& lc, MemberRef ref, local_conference::MixDirection dir) {
                        return lc.set_gain(ref.kind, ref.call, dir, q15);
                      });
}

Result<void, ApiError> set_member_muted(TovrekHandle conference, TovrekHandle member, uint32_t direction,
                                        uint32_t muted) {
  return steer_member(conference, member, direction,
                      [&](local_conference::LocalConference& lc, MemberRef ref, local_conference::MixDirection dir) {
                        // Any number but 0 mutes.
                        return lc.set_muted(ref.kind, ref.call, dir, muted != 0);
                      });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_info(TovrekHandle conference,
                                                                TovrekLocalConferenceInfo* info) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::conference_info(conference, info); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_member_at(TovrekHandle conference, uint64_t index,
                                                                     TovrekLocalConferenceMember* member) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::conference_member_at(conference, index, member); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_talker_at(TovrekHandle conference, uint64_t index,
                                                                     TovrekHandle* out_member) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::conference_talker_at(conference, index, out_member); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_set_gain(TovrekHandle conference, TovrekHandle member,
                                                                    uint32_t direction, uint32_t gain) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_member_gain(conference, member, direction, gain); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_set_muted(TovrekHandle conference, TovrekHandle member,
                                                                     uint32_t direction, uint32_t muted) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_member_muted(conference, member, direction, muted); });
}
