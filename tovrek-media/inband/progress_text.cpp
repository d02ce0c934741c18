#include "tovrek-media/inband/progress_text.hpp"

namespace tovrek::media {

void write_text_form(TextForm& f, Tone tone) {
  write_variant_name(f, tone, std::array<std::string_view, 5>{"Dial", "Ringback", "Busy", "Congestion", "CallWaiting"});
}

void write_text_form(TextForm& f, AmdVerdict::Verdict verdict) {
  write_variant_name(f, verdict, std::array<std::string_view, 3>{"Human", "Machine", "NotSure"});
}

void write_text_form(TextForm& f, AmdVerdict::Reason reason) {
  write_variant_name(
      f, reason,
      std::array<std::string_view, 5>{"ShortGreeting", "TooManyWords", "LongGreeting", "InitialSilence", "Timeout"});
}

}  // namespace tovrek::media
