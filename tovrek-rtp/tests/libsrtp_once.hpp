// libsrtp2 refuses a second srtp_init in one process, so every test that talks to it
// initialises it through this one guard.
#pragma once

#include <srtp2/srtp.h>

namespace tovrek::rtp {

inline bool libsrtp_ready() {
  static const bool ready = srtp_init() == srtp_err_status_ok;
  return ready;
}

}  // namespace tovrek::rtp
