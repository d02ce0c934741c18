/*
 * Gives each thread one scratch, built at its first use.
 */
#include "tovrek/session/packet_scratch.hpp"

namespace tovrek::session {

PacketScratch& packet_scratch() noexcept {
  thread_local PacketScratch scratch;
  return scratch;
}

}  // namespace tovrek::session
