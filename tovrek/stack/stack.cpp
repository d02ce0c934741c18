#include "tovrek/stack/stack.hpp"

#include <utility>

namespace tovrek::stack {

Stack::Stack(ua::Agent agent, StackConfig config)
    : agent_(std::move(agent)), engine_(std::move(config.media), config.media_seed) {
  engine_.set_log(std::move(config.log));
  engine_.rtp_ports.range = config.rtp_ports;
  engine_.call_defaults = config.call_defaults;
  transports_.emplace(kMainTransport, config.transport);
  own_address_ = config.bind_address;
}

bool Stack::start() {
  if (started_) return false;
  started_ = true;
  return true;
}

}  // namespace tovrek::stack
