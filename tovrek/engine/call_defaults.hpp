#pragma once
// What every call's media starts from, apart from the engine that keeps it
// so that the stack's settings need nothing more.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek/session/inband_analysis.hpp"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::engine {

// The stack's policies every call starts from.
struct CallDefaults {
  session::SrtpPolicy srtp = session::SrtpPolicy::NotOffered;
  session::IcePolicy ice = session::IcePolicy::Off;
  // Off by default: on, SDES would be refused over UDP and TCP with no
  // setting to allow it.
  bool sdes_over_tls_only = false;
  // What every call's in-band digit detection starts from.
  session::DtmfDetection dtmf_detection = session::DtmfDetection::Automatic;
  // How long inbound audio may stop before it is reported; none: never.
  std::optional<Duration> stall_after;
  bool silence_suppression = false;
  bool held_frames = false;  // a held party gets the application's frames, not silence
};

}  // namespace tovrek::engine
