// What a running stack is set to: the media defaults, the INVITE rate and
// screening, how PASSporTs are judged and the wall clocks, and the
// transports it has bound.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/stir/verification_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

const session::MediaSettings& Stack::media_defaults() const { return engine_.media_defaults; }

void Stack::set_invite_rate(ua::Rate rate) { agent_.set_invite_rate(rate); }

void Stack::set_screen(std::optional<ua::ScreenPolicy> policy) {
  if (policy) {
    agent_.set_screen(std::move(*policy));
  } else {
    agent_.clear_screen();
  }
}

void Stack::set_stir(ua::StirTrust trust, std::optional<ua::WallClock> clock, bool media_too) {
  if (clock) {
    agent_.set_wall_clock(*clock);
    if (media_too) engine_.set_media_wall_clock(*clock);
  }
  agent_.verification_commands().set_stir_trust(std::move(trust));
}

void Stack::set_media_wall_clock(ua::WallClock clock) { engine_.set_media_wall_clock(clock); }

const std::map<uint32_t, core::Transport>& Stack::bound_transports() const { return transports_; }

}  // namespace tovrek::stack
