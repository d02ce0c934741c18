// Text forms of the endpoint's and the syntax layer's refusals.
#include "tovrek-core/endpoint/error_text.hpp"

#include <gtest/gtest.h>

#include "tovrek-core/sdp/sdp_text.hpp"

namespace tovrek::core {
namespace {

TEST(ErrorText, WrappersNestTheErrorsTheyCarry) {
  struct Case {
    std::string form;
    const char* expected;
  };
  const Case cases[] = {
      {text_form(SendError::dialog_refused(DialogError::of(DialogError::Kind::MissingTag))), "Dialog(MissingTag)"},
      {text_form(SendError::unknown_transport()), "UnknownTransport"},
      {text_form(SendError::missing_field("To")), "MissingField(\"To\")"},
      {text_form(SendError::limit_reached(64)), "LimitReached { limit: 64 }"},
      {text_form(SendError::not_keyable(HeaderError::malformed("no branch"))), "NotKeyable(Malformed(\"no branch\"))"},
      {text_form(SendError::build_failed(BuildError::not_well_formed(ParseError::bad_start_line(0)))),
       "Build(NotWellFormed(BadStartLine { at: 0 }))"},
      {text_form(AckError::build_failed(SendError::unknown_transport())), "Build(UnknownTransport)"},
      {text_form(AckError::of(AckError::Kind::NotAnswered)), "NotAnswered"},
      {text_form(RespondError::build_failed(BuildError::owned_field("Via"))), "Build(OwnedField(\"Via\"))"},
      {text_form(RespondError::of(RespondError::Kind::StillUnacknowledged)), "StillUnacknowledged"},
      {text_form(DialogError::of_uri(UriError::UnclosedIpv6)), "Uri(UnclosedIpv6)"},
      {text_form(DialogError::of_field(HeaderError::unexpected_repeat())), "Field(UnexpectedRepeat)"},
      {text_form(ParseError::body_truncated(10, 4)), "BodyTruncated { declared: 10, available: 4 }"},
      {text_form(ParseError::header_value_too_long(23, 128)), "HeaderValueTooLong { name_at: 23, limit: 128 }"},
      {text_form(ParseError::too_many_headers(100)), "TooManyHeaders { limit: 100 }"},
      {text_form(ParseError::missing_content_length()), "MissingContentLength"},
      {text_form(MultipartError{MultipartError::Kind::TooDeep, {}, 3}), "TooDeep { limit: 3 }"},
      {text_form(MultipartError{MultipartError::Kind::DuplicateHeader, "Content-Type", 0}),
       "DuplicateHeader(\"Content-Type\")"},
      {text_form(MultipartError{MultipartError::Kind::NoParts, {}, 0}), "NoParts"},
      {text_form(sdp::SdpError::letter_at(sdp::SdpErrorKind::UnknownType, 'x', 4)),
       "UnknownType { line: 4, kind: 'x' }"},
      {text_form(sdp::SdpError::missing_line("o=")), "Missing(\"o=\")"},
      {text_form(sdp::SdpError::stream_count(2, 1)), "StreamCount { offered: 2, answered: 1 }"},
      {text_form(sdp::SdpError::over_limit(sdp::SdpErrorKind::LineTooLong, 2048, 5)),
       "LineTooLong { line: 5, limit: 2048 }"},
      {text_form(sdp::SdpError::in_stream(sdp::SdpErrorKind::CryptoKeyReused, 1)), "CryptoKeyReused { stream: 1 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.form, c.expected);
}

TEST(ErrorText, SessionValuesPrintTheirVariantNames) {
  EXPECT_EQ(text_form(sdp::Direction::RecvOnly), "RecvOnly");
  EXPECT_EQ(text_form(SrtpSuite::AeadAes256Gcm), "AeadAes256Gcm");
  EXPECT_EQ(text_form(std::optional<SrtpSuite>(SrtpSuite::AesCm80)), "Some(AesCm80)");
}

}  // namespace
}  // namespace tovrek::core
