#pragma once
// Text forms of a caller check's failure and attestation: their variant names.
#include "tovrek-base/text_form.hpp"
#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify/verification_failure.hpp"

namespace tovrek::identity {

void write_text_form(TextForm& f, VerificationFailure failure);
void write_text_form(TextForm& f, Attestation attestation);

}  // namespace tovrek::identity
