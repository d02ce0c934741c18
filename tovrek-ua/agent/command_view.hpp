#pragma once
// What a host command into one usage is handed: that usage and its context.
// A usage's command surface derives from this; the agent builds one for each
// command and the caller drops it at once, so nothing keeps it. A command
// that leaves work for the pump (it sent, or queued an event) ends with the
// agent's after-command step, once its result is made. The step is a call
// the command makes, never the view's destructor: what the pump throws must
// reach the caller's frame, and a destructor would end the process instead.
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

template <class Usage>
class CommandView {
 public:
  CommandView(Usage& usage, UsageContext ctx) : usage_(usage), ctx_(ctx) {}
  CommandView(const CommandView&) = delete;
  CommandView& operator=(const CommandView&) = delete;

 protected:
  Usage& usage() { return usage_; }
  const Usage& usage() const { return usage_; }
  UsageContext& ctx() { return ctx_; }
  // The after-command step: the pump runs at `now`, to completion.
  void after_command(Instant now) { ctx_.pump(now); }

 private:
  Usage& usage_;
  UsageContext ctx_;
};

}  // namespace tovrek::ua
