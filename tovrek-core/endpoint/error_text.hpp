#pragma once
// Text forms of the endpoint's refusals, nesting the errors they wrap:
// Dialog(MissingTag), Build(NotWellFormed(Empty)).
#include "tovrek-base/text_form.hpp"
#include "tovrek-core/endpoint/ack_error.hpp"
#include "tovrek-core/endpoint/dialog_error.hpp"
#include "tovrek-core/endpoint/respond_error.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/error_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const SendError& e);
void write_text_form(TextForm& f, const RespondError& e);
void write_text_form(TextForm& f, const AckError& e);
void write_text_form(TextForm& f, const DialogError& e);

}  // namespace tovrek::core
