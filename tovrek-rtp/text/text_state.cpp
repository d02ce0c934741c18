#include "tovrek-rtp/text/text_state.hpp"

#include <utility>

namespace tovrek::rtp {

Result<void, TextSettingsError> check_receiving(const TextReceiverConfig& config) {
  using K = TextSettingsError::Kind;
  if (config.t140_payload_type >= 128)
    return make_unexpected(TextSettingsError{K::T140PayloadType, config.t140_payload_type});
  if (config.redundancy) {
    if (config.red_payload_type >= 128)
      return make_unexpected(TextSettingsError{K::RedPayloadType, config.red_payload_type});
    if (config.red_payload_type == config.t140_payload_type)
      return make_unexpected(TextSettingsError{K::SamePayloadTypes, config.red_payload_type});
  }
  return {};
}

TextState::TextState(TextStream stream, const TextReceiverConfig& receiving, const Params& params, Instant start)
    : receiver_(receiving),
      stream_(std::move(stream)),
      far_end_(params.far_end),
      may_send_(params.may_send),
      start_(start) {}

Result<TextState, TextSettingsError> TextState::create(const Params& params, Instant start) {
  auto stream = TextStream::create(params.sending, params.ssrc, params.sequence, params.timestamp_base);
  if (!stream) return make_unexpected(stream.error());
  TOVREK_TRY(check_receiving(params.receiving));
  return TextState(std::move(*stream), params.receiving, params, start);
}

Result<void, TextError> TextState::send(std::string_view text) { return stream_.queue(text); }

bool TextState::receive(ByteSpan datagram, const SocketAddress& source, Instant now) {
  bool accepted = false;
  if (!latched_ || *latched_ == source) {
    if (auto header = parse_rtp_header(datagram)) {
      const TextReceiveOutcome outcome = receiver_.receive(*header, since_start(now));
      if (outcome == TextReceiveOutcome::NewData || outcome == TextReceiveOutcome::NothingNew) {
        accepted = true;
        if (!latched_) latched_ = source;
        collect();
      }
    }
  }
  flush_event();
  return accepted;
}

std::optional<TextDatagram> TextState::poll(Instant now) {
  if (!may_send_) return std::nullopt;
  auto packet = stream_.poll_transmit(since_start(now));
  if (!packet) return std::nullopt;
  return TextDatagram{latched_ ? *latched_ : far_end_, TextStream::write_packet(*packet)};
}

void TextState::expire(Instant now) {
  receiver_.expire(since_start(now));
  collect();
  flush_event();
}

std::optional<Instant> TextState::next_deadline() const {
  std::optional<Instant> earliest;
  if (auto gap = receiver_.next_deadline()) earliest = start_ + *gap;
  if (may_send_)
    if (auto send = stream_.next_deadline(); send && (!earliest || start_ + *send < *earliest))
      earliest = start_ + *send;
  return earliest;
}

std::optional<TextReceived> TextState::pop_event() {
  if (events_.empty()) return std::nullopt;
  TextReceived event = std::move(events_.front());
  events_.pop_front();
  return event;
}

Result<void, TextSettingsError> TextState::reconfigure_sending(const TextSettings& settings) {
  return stream_.reconfigure(settings);
}

Result<void, TextSettingsError> TextState::replace_receiving(const TextReceiverConfig& config) {
  TOVREK_TRY(check_receiving(config));
  collect();
  flush_event();
  receiver_ = TextReceiver(config);
  return {};
}

void TextState::set_far_end(const SocketAddress& address) {
  if (address != far_end_) latched_.reset();
  far_end_ = address;
}

void TextState::collect() {
  while (auto c = receiver_.poll_char()) {
    switch (*c) {
      case kTextBackspace: collected_.push_back('\x08'); break;
      case kTextNewLine: append_utf8(collected_, kLineSeparator); break;
      case kTextBell: collected_.push_back('\x07'); break;
      case kTextLost:
        append_utf8(collected_, kReplacementCharacter);
        if (collected_missing_ < UINT32_MAX) ++collected_missing_;
        break;
      default: append_utf8(collected_, *c); break;
    }
  }
}

void TextState::flush_event() {
  if (collected_.empty()) return;
  events_.push_back(TextReceived{std::move(collected_), collected_missing_});
  collected_.clear();
  collected_missing_ = 0;
}

}  // namespace tovrek::rtp
