#pragma once
// Text forms of the endpoint's events and of the values they carry. Status
// codes, URIs and messages print by their own mechanical forms
// (StatusCode(200), Uri("sip:a@b"), a message's shape but never its bytes).
#include <concepts>

#include "tovrek-base/text_form.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/transaction/id_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const DialogHandle& dialog);
void write_text_form(TextForm& f, const ProvisionalId& id);
void write_text_form(TextForm& f, const Host& host);
void write_text_form(TextForm& f, Transport transport);
void write_text_form(TextForm& f, DigestAlgorithm algorithm);
void write_text_form(TextForm& f, const BearerError& error);
void write_text_form(TextForm& f, const BearerChallenge& challenge);
void write_text_form(TextForm& f, const Credentials&);
void write_text_form(TextForm& f, RequestFailure reason);
void write_text_form(TextForm& f, TransactionEnd reason);
void write_text_form(TextForm& f, DialogEnd reason);
void write_text_form(TextForm& f, DeclineReason why);
// The agent passes these two endpoint requests up in events of its own with
// the same fields, so both print through one writer.
template <class E>
void write_resolve_needed(TextForm& f, const E& e) {
  f.record("ResolveNeeded")
      .field("dialog", e.dialog)
      .field("host", e.host)
      .field("port", e.port)
      .field("protocol", e.protocol);
}
template <class E>
void write_transport_wanted(TextForm& f, const E& e) {
  f.record("TransportWanted")
      .field("protocol", e.protocol)
      .field("destination", e.destination)
      .field("request_bytes", e.request_bytes)
      .field("limit_bytes", e.limit_bytes);
}

// Events convert from any of their kinds, so the overload takes exactly an
// EndpointEvent and no value that would convert to one.
void write_endpoint_event(TextForm& f, const EndpointEvent& event);
template <std::same_as<EndpointEvent> T>
void write_text_form(TextForm& f, const T& event) {
  write_endpoint_event(f, event);
}

}  // namespace tovrek::core
