#pragma once
// Text forms of the agent's refusals: the variant and what it wraps, down to
// the syntax layer (Send(Dialog(MissingTag))). People read `to_string`, the
// sentence; these serve diagnostics and tests.
#include <concepts>

#include "tovrek-base/text_form.hpp"
#include "tovrek-core/endpoint/error_text.hpp"
#include "tovrek-core/sdp/sdp_text.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/event_text.hpp"

namespace tovrek::ua {

void write_text_form(TextForm& f, const DtmfError& e);
void write_text_form(TextForm& f, const AppHeaderError& e);
void write_text_form(TextForm& f, const PresenceError& e);
void write_text_form(TextForm& f, const PublishError& e);
void write_text_form(TextForm& f, const RecordingMetadataError& e);

// Errors convert from any of their variants, so the overload takes exactly an
// Error and no value that would convert to one.
void write_error(TextForm& f, const Error& error);
template <std::same_as<Error> T>
void write_text_form(TextForm& f, const T& error) {
  write_error(f, error);
}

}  // namespace tovrek::ua
