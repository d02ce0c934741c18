// What a running stack uses, every default filled in: its settings, the
// codec and SRTP suite orders it offers, and the INVITE rate it admits.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek/session/codec.hpp"

namespace tovrek::ffi {
namespace {

// Each export here runs through run_export, and its work on the stack happens inside enter_stack.
// The readers build their result in a local variable within that frame and write to the caller's
// memory only once the frame has returned without error, so a refused call fills no settings
// struct or array. The codec and suite orders share one copy routine, told apart by a flag.
// Arguments that can be judged without the stack are checked before it is entered.
constexpr VersionedStruct kStackSettingsShape{"tovrek_stack_settings", 112, 136};

uint32_t settings_toggle(bool on) { return on ? TOVREK_TOGGLE_ON : TOVREK_TOGGLE_OFF; }

// Clamps instead of cutting off the high bits: 4294967296 comes out as 4294967295, where a plain
// cast would give 0.
uint32_t saturated_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// Draws on the settings kept since creation, the session stack's media defaults, the log and the
// audio engine. It reads the stack's inner state without locking it, so it has to be called inside
// enter_stack.
TovrekStackSettings settings_of(ApiStack& stack) {
  StackInner& inner = stack.inner();
  const StackSettings& s = inner.settings;
  const session::MediaSettings& media = inner.stack.media_defaults();
  TovrekStackSettings out{};
  // The enumerator's value plus one, so an enumerator of value 0 is reported as 1. Reordering
  // core::Transport would change the numbers hosts see.
  out.transport = static_cast<uint32_t>(s.transport) + 1;
  out.retransmits = s.transport == core::Transport::Udp ? 1 : 0;
  out.timer_t1_ms = s.endpoint.timers.t1.as_millis();
  out.timer_t2_ms = s.endpoint.timers.t2.as_millis();
  out.timer_t4_ms = s.endpoint.timers.t4.as_millis();
  out.codec_count = media.codecs.size();
  out.frame_ms = media.frame_ms;
  out.offer_dtmf = settings_toggle(media.telephone_event);
  out.offer_rtcp_mux = settings_toggle(media.rtcp_mux_asked());
  out.silence_suppression = settings_toggle(s.silence_suppression);
  // Zero means the watchdog is off; the default threshold of 10 s reads as 10000.
  out.media_stall_ms = s.stall_watchdog ? s.stall_threshold.as_millis() : 0;
  out.g729_annex_b = settings_toggle(media.annex_b);
  out.referrals = settings_toggle(s.referrals);
  out.registrar_keepalive_ms = s.registrar_keepalive ? s.registrar_keepalive->as_millis() : 0;
  out.max_dialogs = saturated_u32(s.endpoint.max_dialogs);
  out.max_server_transactions = saturated_u32(s.endpoint.max_server_transactions);
  out.diagnostic_decisions = saturated_u32(s.endpoint.diagnostic_decisions);
  out.diagnostic_records = saturated_u32(s.endpoint.diagnostic_records);
  // Without a configured range both ports keep the 0 they got when out was value-initialised.
  if (s.rtp_ports) {
    out.rtp_port_min = s.rtp_ports->first();
    out.rtp_port_max = s.rtp_ports->last();
  }
  out.path_mtu = s.endpoint.path_mtu.value_or(0);
  out.datagram_without_stream_bytes = s.endpoint.datagram_without_stream_bytes.value_or(0);
  out.srtp_suite_count = saturated_u32(session::srtp_suite_order(media).size());
  out.pseudonym_salted = settings_toggle(s.pseudonym_salted);
  // Asked of the log itself, which received the setting at creation, and not of the stored
  // settings.
  out.diagnostic_trace = settings_toggle(stack.log_state().diagnostic_trace());
  // The stored setting is the answer only when the stack has no audio engine; otherwise the
  // engine's current config replaces it.
  bool echo = s.system_echo_cancellation;
  if (auto audio = stack.audio_engine()) {
    // Stack mutex first, then the engine's, for one read.
    std::lock_guard lock(audio->mutex);
    echo = audio->engine.config().system_echo_cancellation;
  }
  out.system_echo_cancellation = settings_toggle(echo);
  return out;
}

std::vector<uint32_t> codec_numbers(const session::MediaSettings& media) {
  std::vector<uint32_t> out;
  for (session::Codec codec : media.codecs) out.push_back(session::codec_info(codec).abi_number);
  return out;
}

// Numbered like the transport, enumerator plus one, in the order srtp_suite_order gives.
std::vector<uint32_t> suite_numbers(const session::MediaSettings& media) {
  std::vector<uint32_t> out;
  for (core::SrtpSuite suite : session::srtp_suite_order(media)) out.push_back(static_cast<uint32_t>(suite) + 1);
  return out;
}

// The order copied to the caller's array: the length first when asked for,
// then all of it or nothing.
Result<void, ApiError> copy_order_out(TovrekHandle handle, uint32_t* out, size_t capacity, size_t* out_count,
                                      bool codecs) {
  std::string_view array_name = codecs ? "out_codecs" : "out_suites";
  // A null array is accepted only with capacity 0, which makes the call a length query.
  if (out == nullptr && capacity > 0) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is null", array_name));
  }
  // Filled inside the frame and used after it, so the size checks and the copy run outside the
  // stack.
  std::vector<uint32_t> list;
  auto read = enter_stack(api_stacks(), handle, StackCall{},
                          [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                            const session::MediaSettings& media = s.inner().stack.media_defaults();
                            list = codecs ? codec_numbers(media) : suite_numbers(media);
                            return {};
                          });
  if (!read) return read;
  // Written before the capacity check, so a caller refused with BufferTooSmall still learns the
  // length. With five codecs and room for two, the count is 5 and the array stays untouched.
  if (out_count != nullptr) *out_count = list.size();
  if (out == nullptr) return {};  // a length query
  if (capacity < list.size()) {
    if (codecs) {
      return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                       "this stack offers {} codecs and there is room for {}", list.size(), capacity));
    }
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "this stack runs {} SRTP suites and there is room for {}", list.size(), capacity));
  }
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!list.empty()) std::memcpy(out, list.data(), list.size() * sizeof(uint32_t));
  return {};
}

Result<void, ApiError> stack_settings(TovrekHandle stack, TovrekStackSettings* out_settings) {
  // The caller's struct is checked first, so a bad one is refused before the handle is looked at.
  if (auto size = kStackSettingsShape.checked_size(out_settings); !size) return make_unexpected(size.error());
  TovrekStackSettings filled{};
  auto read = enter_stack(api_stacks(), stack, StackCall{},
                          [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                            filled = settings_of(s);
                            return {};
                          });
  if (!read) return read;
  return write_back_versioned(kStackSettingsShape, out_settings, filled);
}

// Count is tested before the window, so a call with both at zero is refused for the count. A zero
// is an error here and does not switch the limit off.
Result<void, ApiError> set_invite_limit(TovrekHandle stack, uint64_t window_ms, uint32_t count) {
  if (count == 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, ua::to_string(ua::RateError::ZeroBurst)));
  }
  if (window_ms == 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, ua::to_string(ua::RateError::ZeroInterval)));
  }
  return enter_stack(api_stacks(), stack, StackCall{},
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       // A count of 10 and a window of 1000 ms become a rate of 10 with an
                       // interval of one second.
                       s.inner().stack.set_invite_rate(ua::Rate{true, count, Duration::from_millis(window_ms)});
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_settings(TovrekHandle stack, TovrekStackSettings* out_settings) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stack_settings(stack, out_settings); });
}

// Passing a null array with capacity 0 first gives the length to allocate for a second call.
extern "C" TOVREK_API TovrekStatus tovrek_stack_codec_order(TovrekHandle stack, uint32_t* out_codecs, size_t capacity,
                                                            size_t* out_count) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::copy_order_out(stack, out_codecs, capacity, out_count, true); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_srtp_suite_order(TovrekHandle stack, uint32_t* out_suites,
                                                                 size_t capacity, size_t* out_count) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::copy_order_out(stack, out_suites, capacity, out_count, false); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_invite_limit(TovrekHandle stack, uint64_t window_ms, uint32_t count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_invite_limit(stack, window_ms, count); });
}
