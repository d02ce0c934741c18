#pragma once
// The text form of the ICE agent's refusals: the variant's name.
#include "tovrek-base/text_form.hpp"
#include "tovrek-nat/ice/full/error.hpp"

namespace tovrek::nat {

void write_text_form(TextForm& f, IceError e);

}  // namespace tovrek::nat
