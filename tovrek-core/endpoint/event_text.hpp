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
// Events convert from any of their kinds, so the overload takes exactly an
// EndpointEvent and no value that would convert to one.
void write_endpoint_event(TextForm& f, const EndpointEvent& event);
template <std::same_as<EndpointEvent> T>
void write_text_form(TextForm& f, const T& event) {
  write_endpoint_event(f, event);
}

}  // namespace tovrek::core
