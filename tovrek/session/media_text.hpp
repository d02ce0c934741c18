#pragma once
// Text forms of a call's media events, statistics and refusals. A codec's
// text form is its variant name (Opus); its display name ("opus", from
// codec_info) is what log lines print. Log lines print a media event's kind
// name only, never the whole form.
#include "tovrek-base/text_form.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_event.hpp"
#include "tovrek/session/statistics.hpp"

namespace tovrek::session {

void write_text_form(TextForm& f, Codec codec);
void write_text_form(TextForm& f, DigitSource source);
void write_text_form(TextForm& f, FileErrorKind kind);
void write_text_form(TextForm& f, const StreamStatistics& s);
void write_text_form(TextForm& f, const ProgressEvent& p);
void write_text_form(TextForm& f, const MediaError& e);
void write_text_form(TextForm& f, const MediaEvent& e);

}  // namespace tovrek::session
