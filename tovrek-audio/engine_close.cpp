// Closing: the pump closes the devices it runs when it stops, a device-opening thread the
// engine stopped waiting for closes what it opens itself, and a "tovrek-audio-close"
// thread drops what was handed back too late. The engine only waits on their close
// tokens, all under one deadline.
#include <algorithm>
#include <system_error>
#include <thread>

#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-audio/thread_name.hpp"
#include "tovrek-audio/wait_deadline.hpp"

namespace tovrek::audio {

namespace {

void wait_tokens(const std::vector<SharedCloseToken>& tokens, const WaitDeadline& deadline) {
  for (const auto& t : tokens) (void)t->wait_for(deadline.remaining());
}

void drop_finished(std::vector<SharedCloseToken>& tokens) {
  std::erase_if(tokens, [](const SharedCloseToken& t) { return t->done(); });
}

}  // namespace

template <typename T>
void AudioEngine::close_on_thread(T held) {
  auto token = std::make_shared<CloseToken>();
  try {
    std::thread thread([held = std::move(held), token]() mutable {
      (void)name_current_thread(kCloseThreadName);
      { T dropped = std::move(held); }
      token->finish();
    });
    thread.detach();
  } catch (const std::system_error&) {
    return;  // the closure went with the failed start, on this thread
  }
  close_tokens_.push_back(std::move(token));
}

template void AudioEngine::close_on_thread<OpenAnswer>(OpenAnswer);

void AudioEngine::take_pump_answer(PumpAnswer answer) {
  transmit_sink_ = std::move(answer.transmit_sink);
  pending_clients_ = std::move(answer.clients);
}

void AudioEngine::close_devices(std::optional<Duration> wait) {
  if (!pump_) return;
  PumpHandle pump = std::move(*pump_);
  pump_.reset();
  (void)pump.commands.send(PumpCommand{PumpCommand::Shutdown{}});
  // The pump answers at the end of its tick, but that tick may be inside the host's transmit
  // callback waiting on the caller's own lock: the wait is bounded by the probe wait, and a
  // late answer is taken up by the next start.
  std::optional<PumpAnswer> answer;
  switch (pump.reply.wait_for(config_.probe_wait, answer)) {
    case WaitStatus::Value:
      take_pump_answer(std::move(*answer));
      break;
    case WaitStatus::Disconnected:
      break;
    case WaitStatus::TimedOut:
      late_answer_.emplace(std::move(pump.reply));
      break;
  }
  for (auto& s : slots_) s = RoleSlot{};
  drop_finished(close_tokens_);
  close_tokens_.push_back(pump.close_token);
  if (pending_open_) {
    // Abandoned: whatever the open thread delivers or will deliver is closed, and no event
    // is queued for its roles.
    PendingOpen abandoned = std::move(*pending_open_);
    pending_open_.reset();
    close_tokens_.push_back(abandoned.close_token);
    close_on_thread(std::move(abandoned.answer));
  }
  open_requests_.clear();
  if (wait) wait_tokens(close_tokens_, WaitDeadline::after(*wait));
}

void AudioEngine::close_wait() {
  wait_tokens(close_tokens_, WaitDeadline::after(config_.probe_wait));
  drop_finished(close_tokens_);
}

void AudioEngine::deactivate() {
  if (!pump_) {
    close_wait();
    return;
  }
  close_devices(config_.probe_wait);
}

}  // namespace tovrek::audio
