#pragma once
// Text forms of what the in-band detectors report: tones and the answering
// machine detector's verdict and reason.
#include "tovrek-base/text_form.hpp"
#include "tovrek-media/inband/activity.hpp"
#include "tovrek-media/inband/progress.hpp"

namespace tovrek::media {

void write_text_form(TextForm& f, Tone tone);
void write_text_form(TextForm& f, AmdVerdict::Verdict verdict);
void write_text_form(TextForm& f, AmdVerdict::Reason reason);

}  // namespace tovrek::media
