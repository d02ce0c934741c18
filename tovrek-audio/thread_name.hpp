#pragma once
// Names of the engine's threads. Linux keeps at most 15 bytes of a thread name, so a
// longer name is shortened one way everywhere: the prefix "tovrek-audio-" becomes
// "tovrek-au-" ("tovrek-audio-probe" runs as "tovrek-au-probe"), then anything still
// past 15 bytes is cut.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrek::audio {

inline constexpr std::string_view kPumpThreadName = "tovrek-audio";
inline constexpr std::string_view kOpenThreadName = "tovrek-audio-open";
inline constexpr std::string_view kProbeThreadName = "tovrek-audio-probe";
inline constexpr std::string_view kCloseThreadName = "tovrek-audio-close";
inline constexpr size_t kMaxThreadNameBytes = 15;

// The name the system shows for a thread given `name`.
std::string system_thread_name(std::string_view name);
// Names the calling thread; false when the system refused.
bool name_current_thread(std::string_view name);

}  // namespace tovrek::audio
