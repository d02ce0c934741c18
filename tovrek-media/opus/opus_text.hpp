#pragma once
// The text form of the opus codec's refusals (UnsupportedRate { hertz: 11025 }).
#include "tovrek-base/text_form.hpp"
#include "tovrek-media/opus/opus.hpp"

namespace tovrek::media {

void write_text_form(TextForm& f, const OpusError& e);

}  // namespace tovrek::media
