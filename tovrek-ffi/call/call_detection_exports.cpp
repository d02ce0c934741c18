// What a call's media listens for and sounds in-band: call-progress and
// answering-machine detection, the recording consent tone and in-band digit
// detection. Each setting is read and checked here, kept on the call's engine
// record and applied to its media session, at once or when it starts.
#include <string_view>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek/engine/call_controls.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kProgressConfig{"tovrek_progress_config", 72, 72};
constexpr VersionedStruct kConsentTone{"tovrek_consent_tone", 32, 32};
// Toggles count 0 as the default, 1 as on and 2 as off, so this is also the highest value
// check_toggle lets through. Readers compare with it alone, which makes 0 and 1 both mean on.
constexpr uint32_t kToggleOff = 2;

// Run this before comparing a field with kToggleOff: without it a 3 would pass for on, since the
// readers test only for off. The field name goes into the message, so the caller learns which
// setting was refused.
Result<void, ApiError> check_toggle(std::string_view field, uint32_t value) {
  if (value <= kToggleOff) return {};
  return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                   "{} is {}, and a setting is 0 for the default, 1 for on or 2 for off", field, value));
}

// Zero stands for "not given", so a zeroed field takes the fallback and a caller cannot ask for a
// literal 0.
uint32_t or_default(uint32_t value, uint32_t fallback) { return value == 0 ? fallback : value; }

// Fields are checked in a fixed order and the first bad one is reported. Switching listening off
// returns before the rest is looked at, so listen 2 with region 9 is accepted, while listen 0 with
// region 9 is refused.
Result<session::ProgressConfig, ApiError> read_progress_config(const TovrekProgressConfig* config) {
  auto c = read_versioned(kProgressConfig, config);
  if (!c) return make_unexpected(std::move(c.error()));
  if (auto checked = check_toggle("listen", c->listen); !checked) return make_unexpected(std::move(checked.error()));
  session::ProgressConfig out;
  if (c->listen == kToggleOff) {
    // Stops listening; nothing else is read.
    out.listen = false;
    return out;
  }
  // The bound has to come before the cast to ToneRegion below, because static_cast would take any
  // number without complaint.
  if (c->region > 2) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "region is {}; it is 0 for Europe, 1 for North America or 2 for the United Kingdom",
                                     c->region));
  }
  // Only the upper bound is tested: 0 passes and becomes 1 at the end, while 5 is refused.
  if (c->tone_cycles > 4) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "tone_cycles is {}; it is one to four", c->tone_cycles));
  }
  if (auto checked = check_toggle("answering_machine", c->answering_machine); !checked) {
    return make_unexpected(std::move(checked.error()));
  }
  out.region = static_cast<media::ToneRegion>(c->region);
  // With 2 the answer thresholds are not copied, and out.answer stays as ProgressConfig builds it.
  out.answering_machine = c->answering_machine != kToggleOff;
  if (out.answering_machine) {
    // The fallbacks are read from a default-built engine config rather than repeated here, so a
    // changed engine default reaches callers who left the field at 0.
    const media::AmdConfig defaults;
    out.answer.max_initial_silence_ms = or_default(c->max_initial_silence_ms, defaults.max_initial_silence_ms);
    out.answer.max_greeting_ms = or_default(c->max_greeting_ms, defaults.max_greeting_ms);
    out.answer.silence_after_greeting_ms = or_default(c->silence_after_greeting_ms, defaults.silence_after_greeting_ms);
    out.answer.max_words = or_default(c->max_words, defaults.max_words);
    out.answer.min_word_ms = or_default(c->min_word_ms, defaults.min_word_ms);
    out.answer.min_word_gap_ms = or_default(c->min_word_gap_ms, defaults.min_word_gap_ms);
    out.answer.max_decision_ms = or_default(c->max_decision_ms, defaults.max_decision_ms);
    out.answer.min_speech_above_floor_db = or_default(c->min_speech_above_floor_db, defaults.min_speech_above_floor_db);
  }
  if (auto checked = check_toggle("beep", c->beep); !checked) return make_unexpected(std::move(checked.error()));
  out.beep = c->beep != kToggleOff;
  // With the beep off its two limits are not read, so a minimum above the maximum is no error
  // then.
  if (out.beep) {
    const media::BeepConfig defaults;
    out.beep_min_ms = or_default(c->beep_min_ms, defaults.beep_min_ms);
    out.beep_max_ms = or_default(c->beep_max_ms, defaults.beep_max_ms);
    // The limits are compared after the defaults are filled in, so one given value can clash with
    // the other's default. Equal limits are accepted.
    if (out.beep_min_ms > out.beep_max_ms) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                       "beep_min_ms is {} and beep_max_ms {}, so no beep can be heard",
                                       out.beep_min_ms, out.beep_max_ms));
    }
  }
  out.tone_cycles = or_default(c->tone_cycles, 1);
  out.beep_window_ms = or_default(c->beep_window_ms, 30'000);
  return out;
}

// Three outcomes: an error for a bad setting, an empty optional for a tone switched off, and a
// filled one for a tone to sound. Callers must keep the empty optional apart from the error, as it
// is a valid command.
Result<std::optional<session::ConsentTone>, ApiError> read_consent_tone(const TovrekConsentTone* tone) {
  auto t = read_versioned(kConsentTone, tone);
  if (!t) return make_unexpected(std::move(t.error()));
  if (auto checked = check_toggle("enabled", t->enabled); !checked) return make_unexpected(std::move(checked.error()));
  if (t->enabled == kToggleOff) return std::optional<session::ConsentTone>();
  // The default is applied before the range check, so 0 becomes 18 and passes, while 2 and 41 are
  // refused.
  const uint32_t attenuation = or_default(t->attenuation_db, 18);
  if (attenuation < 3 || attenuation > 40) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "attenuation_db is {}; it is 3 to 40", attenuation));
  }
  session::ConsentTone out;
  out.frequency_hz = or_default(t->frequency_hz, 1400);
  // The cast comes before the minus sign: negating the unsigned 18 would wrap to 4294967278, where
  // the signed value gives -18. The range check above keeps the result between -40 and -3.
  out.level_dbm0 = -static_cast<int32_t>(attenuation);
  out.length = Duration::from_millis(or_default(t->length_ms, 200));
  out.interval = Duration::from_millis(or_default(t->interval_ms, 15'000));
  if (auto checked = check_toggle("local", t->local); !checked) return make_unexpected(std::move(checked.error()));
  out.local = t->local != kToggleOff;
  // Frequency, length and interval have had no range check so far. The engine judges the finished
  // tone here, before the stack is entered.
  if (auto checked = session::check_consent_tone(out); !checked) {
    return make_unexpected(engine_error_to_status(checked.error()));
  }
  return std::optional<session::ConsentTone>(out);
}

// The call export frame without a clock, the call resolved to one whose
// media this stack runs, then the command on it.
template <class Apply>
Result<void, ApiError> with_media_call(TovrekHandle stack, TovrekHandle call, Apply&& apply) {
  return enter_stack(api_stacks(), stack, StackCall{},
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       auto id = resolve_media_call(s.inner(), call);
                       if (!id) return make_unexpected(std::move(id.error()));
                       auto applied = apply(s.inner().stack, *id);
                       // A failure of the command itself comes from the engine and needs mapping,
                       // whereas a refused handle above is already an ApiError and passes through
                       // unchanged.
                       if (!applied) return make_unexpected(engine_error_to_status(applied.error()));
                       return {};
                     });
}

// The config is read before the stack is entered, so a bad setting is reported even when the
// handles are bad too, and the stack mutex is not held for the checks.
Result<void, ApiError> call_detect_progress(TovrekHandle stack, TovrekHandle call, const TovrekProgressConfig* config) {
  auto settings = read_progress_config(config);
  if (!settings) return make_unexpected(std::move(settings.error()));
  return with_media_call(stack, call,
                         [&](stack::Stack& running, ua::CallHandle id) { return running.detect_progress(id, *settings); });
}

// One command both sets and clears the tone: enabled 2 arrives at the stack as an empty optional,
// so it still needs a call that resolves.
Result<void, ApiError> call_consent_tone(TovrekHandle stack, TovrekHandle call, const TovrekConsentTone* tone) {
  auto settings = read_consent_tone(tone);
  if (!settings) return make_unexpected(std::move(settings.error()));
  return with_media_call(stack, call,
                         [&](stack::Stack& running, ua::CallHandle id) { return running.set_consent_tone(id, *settings); });
}

// Off is 1 here, not 2 as in the toggles above, so check_toggle and kToggleOff do not fit this
// argument.
Result<void, ApiError> call_dtmf_detection(TovrekHandle stack, TovrekHandle call, uint32_t mode) {
  if (mode > 2) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is {}; it is 0 for auto, 1 for off or 2 for always",
                                     "mode", mode));
  }
  // 0 auto, 1 off, 2 always, in the engine's order.
  const auto detection = static_cast<session::DtmfDetection>(mode);
  return with_media_call(stack, call,
                         [&](stack::Stack& running, ua::CallHandle id) { return running.set_dtmf_detection(id, detection); });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_detect_progress(TovrekHandle stack, TovrekHandle call,
                                                               const TovrekProgressConfig* config) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::call_detect_progress(stack, call, config); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_consent_tone(TovrekHandle stack, TovrekHandle call,
                                                            const TovrekConsentTone* tone) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::call_consent_tone(stack, call, tone); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_dtmf_detection(TovrekHandle stack, TovrekHandle call, uint32_t mode) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::call_dtmf_detection(stack, call, mode); });
}
