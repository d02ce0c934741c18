// Text forms of the agent's refusals, nesting what they wrap.
#include "tovrek-ua/error_text.hpp"

#include <gtest/gtest.h>

namespace tovrek::ua {
namespace {

// Compares the structured form of each error with a literal, so renaming a variant or changing its
// layout fails here.
TEST(ErrorText, EveryVariantPrintsItsNameAndPayload) {
  using core::SendError;
  struct Case {
    Error error;
    const char* form;
  };
  // Wrapped errors nest from the outside in: an Ack around a failed build around an unknown
  // transport gives Ack(Build(UnknownTransport)). Where one struct serves several kinds, the kind
  // picks what is printed: ControlByte shows its offset 3, WrittenByTheStack shows the header name
  // and omits the offset 0.
  const Case cases[] = {
      {error::NoSuchAccount{}, "NoSuchAccount"},
      {error::WrongState{CallState::Ringing}, "WrongState(Ringing)"},
      {error::Send{SendError::dialog_refused(core::DialogError::of(core::DialogError::Kind::MissingTag))},
       "Send(Dialog(MissingTag))"},
      {error::Ack{core::AckError::build_failed(SendError::unknown_transport())}, "Ack(Build(UnknownTransport))"},
      {error::Respond{core::RespondError::of(core::RespondError::Kind::TooLate)}, "Respond(TooLate)"},
      {error::Sdp{core::sdp::SdpError::of(core::sdp::SdpErrorKind::Empty)}, "Sdp(Empty)"},
      {error::Header{AppHeaderError{AppHeaderError::Kind::ControlByte, 3, {}}}, "Header(ControlByte { offset: 3 })"},
      {error::Header{AppHeaderError{AppHeaderError::Kind::WrittenByTheStack, 0, "Via"}},
       "Header(WrittenByTheStack(\"Via\"))"},
      {error::InvalidDtmf{DtmfError{DtmfError::Kind::ToneTooShort, 20}}, "InvalidDtmf(ToneTooShort(20))"},
      {error::MessageTooLarge{1500, 1300}, "MessageTooLarge { size: 1500, limit: 1300 }"},
      {error::InvalidKeepalive{Duration::from_millis(500)}, "InvalidKeepalive(500ms)"},
      {error::UnreachableAddress{*IpAddress::parse("10.0.0.1"), *IpAddress::parse("2001:db8::2")},
       "UnreachableAddress { advertised: 10.0.0.1, peer: 2001:db8::2 }"},
      {error::NotARedirection{486}, "NotARedirection(StatusCode(486))"},
      {error::Publish{PublishError{PublishError::Kind::NothingPublished, {}}}, "Publish(NothingPublished)"},
      {error::Publish{PublishError{PublishError::Kind::Send, SendError::wrong_method()}}, "Publish(Send(WrongMethod))"},
      {error::Recording{RecordingMetadataError::of(RecordingMetadataError::Kind::UnknownReference, "group-ref")},
       "Recording(UnknownReference(\"group-ref\"))"},
      {error::Recording{RecordingMetadataError::of_multipart(core::MultipartError{core::MultipartError::Kind::NoParts, {}, 0})},
       "Recording(Multipart(NoParts))"},
      {error::InvalidAccessToken{}, "InvalidAccessToken"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.error), c.form);
    // The sentence is a different thing and stays as it was.
    EXPECT_NE(to_string(c.error), c.form);
  }
  // PresenceError is printed directly here, not inside an Error. Unwritable carries its detail in
  // quotes, while NotPresence prints the bare name and drops the empty detail.
  EXPECT_EQ(text_form(PresenceError{PresenceError::Kind::Unwritable, "a note with a control byte"}),
            "Unwritable(\"a note with a control byte\")");
  EXPECT_EQ(text_form(PresenceError{PresenceError::Kind::NotPresence, {}}), "NotPresence");
}

}  // namespace
}  // namespace tovrek::ua
