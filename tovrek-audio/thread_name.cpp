#include "tovrek-audio/thread_name.hpp"

#include <pthread.h>

namespace tovrek::audio {

std::string system_thread_name(std::string_view name) {
  static constexpr std::string_view kLong = "tovrek-audio-";
  static constexpr std::string_view kShort = "tovrek-au-";
  std::string out(name);
  if (out.size() > kMaxThreadNameBytes && name.starts_with(kLong))
    out = std::string(kShort) + std::string(name.substr(kLong.size()));
  if (out.size() > kMaxThreadNameBytes) {
    size_t cut = kMaxThreadNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out.resize(cut);
  }
  return out;
}

bool name_current_thread(std::string_view name) {
  return pthread_setname_np(pthread_self(), system_thread_name(name).c_str()) == 0;
}

}  // namespace tovrek::audio
