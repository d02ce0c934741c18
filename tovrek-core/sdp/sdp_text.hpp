#pragma once
// Text forms of the session description layer's values and refusals.
#include "tovrek-base/text_form.hpp"
#include "tovrek-core/sdp/error.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"

namespace tovrek::core::sdp {

void write_text_form(TextForm& f, const SdpError& e);
void write_text_form(TextForm& f, Direction direction);

}  // namespace tovrek::core::sdp

namespace tovrek::core {

void write_text_form(TextForm& f, SrtpSuite suite);

}  // namespace tovrek::core
