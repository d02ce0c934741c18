#include "tovrek/engine/event_lines.hpp"


#include <fmt/format.h>

#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify/verification_failure.hpp"
#include "tovrek-ua/event_text.hpp"

namespace tovrek::engine {

using session::MediaEvent;

namespace {

namespace ev = ua::event;

std::string registration_failed_text(const ev::RegistrationFailed& e) {
  std::string out = fmt::format("account {}: registration failed, {}", e.account, text_form(e.reason));
  if (e.status) out += fmt::format(", status {}", e.status->code());
  out += e.retry_in ? fmt::format(", retrying in {} s", e.retry_in->secs()) : std::string(", not retrying");
  return out;
}

std::string caller_verified_text(const ev::CallerVerified& e) {
  const ua::CallerVerification& v = e.verification;
  std::string out = fmt::format("call {}: caller {}", e.call, text_form(v.outcome));
  if (v.attestation) out += fmt::format(", attestation {}", identity::to_string(*v.attestation));
  if (v.failure) out += fmt::format(", {}", identity::to_string(*v.failure));
  if (v.refused && v.response) out += fmt::format(", refused {}", v.response->first);
  return out;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

LinePlace event_line_place(const ua::Event& event) {
  return std::visit(Overload{
                        [](const ev::Registered&) { return LinePlace{"registration", kLogInfo}; },
                        [](const ev::Unregistered&) { return LinePlace{"registration", kLogInfo}; },
                        [](const ev::RegistrationFailed&) { return LinePlace{"registration", kLogWarn}; },
                        [](const ev::IncomingCall&) { return LinePlace{"call", kLogInfo}; },
                        [](const ev::CallConfirmed&) { return LinePlace{"call", kLogInfo}; },
                        [](const ev::CallEnded&) { return LinePlace{"call", kLogInfo}; },
                        [](const ev::CallerVerified& e) {
                          return LinePlace{"identity", e.verification.refused ? kLogWarn : kLogInfo};
                        },
                        [](const auto&) { return LinePlace{"signalling", kLogDebug}; },
                    },
                    event.value);
}

std::string event_line_text(const ua::Event& event) {
  return std::visit(
      Overload{
          [](const ev::Registered& e) {
            return fmt::format("account {}: registered for {} s, refreshing in {} s", e.account, e.expires.secs(),
                               e.refresh_in.secs());
          },
          [](const ev::Unregistered& e) { return fmt::format("account {}: unregistered", e.account); },
          [](const ev::RegistrationFailed& e) { return registration_failed_text(e); },
          [](const ev::IncomingCall& e) {
            return e.account ? fmt::format("call {}: incoming on account {}", e.call, *e.account)
                             : fmt::format("call {}: incoming", e.call);
          },
          [](const ev::CallConfirmed& e) { return fmt::format("call {}: confirmed", e.call); },
          [](const ev::CallEnded& e) {
            std::string out = fmt::format("call {}: ended, {}", e.call, text_form(e.reason));
            if (e.status) out += fmt::format(", status {}", e.status->code());
            return out;
          },
          [](const ev::CallerVerified& e) { return caller_verified_text(e); },
          [&](const auto&) { return std::string(ua::kind_name(event)); },
      },
      event.value);
}

LinePlace media_line_place(const MediaEvent& event) {
  return std::visit(Overload{
                        [](const MediaEvent::Started&) { return LinePlace{"media", kLogInfo}; },
                        [](const MediaEvent::Stalled&) { return LinePlace{"media", kLogWarn}; },
                        [](const MediaEvent::Resumed&) { return LinePlace{"media", kLogInfo}; },
                        [](const MediaEvent::Ended&) { return LinePlace{"media", kLogInfo}; },
                        [](const auto&) { return LinePlace{"media", kLogDebug}; },
                    },
                    event.value);
}

std::string media_line_text(uint32_t call, const MediaEvent& event) {
  return std::visit(
      Overload{
          [&](const MediaEvent::Started&) { return fmt::format("call {}: media started", call); },
          [&](const MediaEvent::Stalled&) { return fmt::format("call {}: inbound audio stopped arriving", call); },
          [&](const MediaEvent::Resumed&) { return fmt::format("call {}: inbound audio resumed", call); },
          [&](const MediaEvent::Ended& e) {
            const session::StreamStatistics& s = e.statistics;
            return fmt::format("call {}: media ended, {}, sent {}, received {}, lost {}", call,
                               session::codec_info(s.codec).display_name, s.packets_sent, s.quality.received,
                               s.quality.lost);
          },
          [&](const auto&) { return fmt::format("call {}: {}", call, session::media_event_name(event)); },
      },
      event.value);
}

void event_log_line(LogState* log, const ua::Event& event, Instant now) {
  if (!log || !log_level_enabled(*log, kLogWarn)) return;
  const LinePlace place = event_line_place(event);
  log->emit(place.level, place.target, now, [&] { return event_line_text(event); });
}

void media_log_line(LogState* log, uint32_t call, const MediaEvent& event, Instant now) {
  if (!log || !log_level_enabled(*log, kLogWarn)) return;
  const LinePlace place = media_line_place(event);
  log->emit(place.level, place.target, now, [&] { return media_line_text(call, event); });
}

void warn_sdes_in_clear(LogState* log, bool& warned, uint32_t call, Instant now) {
  if (warned) return;
  warned = true;
  if (!log) return;
  log->emit(kLogWarn, "media", now, [&] {
    return fmt::format(
        "call {}: its SDES keys travel in signalling that is not encrypted, readable on every hop that carries it "
        "(RFC 4568 8.3)",
        call);
  });
}

void note_fork_rekey(LogState* log, uint32_t call, const std::optional<std::string>& failure, Instant now) {
  if (!log) return;
  if (!failure) {
    log->emit(kLogInfo, "media", now, [&] {
      return fmt::format("call {}: its INVITE forked; offering the branch that answered a key of its own (RFC 4568 7.3)",
                         call);
    });
    return;
  }
  log->emit(kLogWarn, "media", now, [&] {
    return fmt::format("call {}: its INVITE forked, and the re-offer with a key of its own did not go: {}", call,
                       *failure);
  });
}

void warn_recording_sdes_in_clear(LogState* log, uint32_t recording, uint32_t call, Instant now) {
  if (!log) return;
  log->emit(kLogWarn, "media", now, [&] {
    return fmt::format(
        "recording {} of call {}: its SDES keys travel in signalling that is not encrypted, readable on every hop "
        "that carries it (RFC 4568 8.3)",
        recording, call);
  });
}

}  // namespace tovrek::engine
