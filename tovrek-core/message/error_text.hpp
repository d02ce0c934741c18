#pragma once
// Text forms of the syntax layer's errors: the variant and its payload
// (NotWellFormed(BadStartLine { at: 0 })), beside their sentences.
#include "tovrek-base/text_form.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/parse_error.hpp"
#include "tovrek-core/multipart.hpp"
#include "tovrek-core/uri_error.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const ParseError& e);
void write_text_form(TextForm& f, const HeaderError& e);
void write_text_form(TextForm& f, const BuildError& e);
void write_text_form(TextForm& f, UriError e);
void write_text_form(TextForm& f, const MultipartError& e);

}  // namespace tovrek::core
