#pragma once
// What a host command into one usage is handed: that usage and its context.
// A usage's command surface derives from this; the agent builds one for each
// command and the caller drops it at once, so nothing keeps it. A command
// that leaves work for the pump (it sent, or queued an event) asks for the
// agent's after-command step; the pump then runs once as the view goes, after
// the command's result is made.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

template <class Usage>
class CommandView {
 public:
  CommandView(Usage& usage, UsageContext ctx) : usage_(usage), ctx_(ctx) {}
  CommandView(const CommandView&) = delete;
  CommandView& operator=(const CommandView&) = delete;
  ~CommandView() {
    if (pump_at_) ctx_.pump(*pump_at_);
  }

 protected:
  Usage& usage() { return usage_; }
  const Usage& usage() const { return usage_; }
  UsageContext& ctx() { return ctx_; }
  // The after-command step: the pump runs at `now` once the command returns.
  void pump_after(Instant now) { pump_at_ = now; }

 private:
  Usage& usage_;
  UsageContext ctx_;
  std::optional<Instant> pump_at_;
};

}  // namespace tovrek::ua
